// The simulated device platform. One mutex guards its state; a second one is
// held while an IO or tap block runs, so that stopping a device or removing
// a tap waits for the block in flight. Listener calls, configuration-change
// notifications and permission answers are made with no lock held.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/sim/sim.h"

namespace tavlo {
namespace {

constexpr double kPi = 3.14159265358979323846;

// One line on standard error, in one write: the simulated platform sits
// below the host channel and cannot use its log.
void simLog(const std::string& line) {
  std::string out = line + "\n";
  ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  (void)n;
}

uint64_t ticksAt(double seconds) {
  return uint64_t(std::llround(seconds * 1e9));
}

class SimEngine;

}  // namespace

struct SimPlatform::State {
  mutable std::mutex mu;
  std::recursive_mutex io;
  std::unique_ptr<Queue> queue;  // IO cycles, timed events, answers

  AudioObjectId nextId = 100;
  struct Device {
    AudioObjectId id = 0;
    SimDevice spec;
  };
  std::map<AudioObjectId, Device> devices;
  AudioObjectId defaultInput = 0, defaultOutput = 0;

  struct Process {
    AudioObjectId id = 0;
    int32_t pid = 0;
    int32_t parent = 0;
    SimSource plays;
  };
  std::map<AudioObjectId, Process> processes;
  std::map<int32_t, int32_t> parents;  // the kernel's process table
  int32_t selfPid = 0;

  struct Tap {
    TapDescription description;
    double rate = 0;
  };
  std::map<AudioObjectId, Tap> taps;
  double tapRateFixed = 0;
  uint32_t tapChannels = 2;
  bool tapInterleaved = true;

  struct Proc {
    IOBlock block;
    bool running = false;
    uint64_t chain = 0;
  };
  struct Aggregate {
    Dictionary description;
    std::string masterUid;
    std::string tapUuid;
    double rate = 0;
    bool dead = false;  // its main device went away
    std::map<IOProcId, Proc> procs;
  };
  std::map<AudioObjectId, Aggregate> aggregates;
  IOProcId nextProc = 1;
  uint32_t ioFrames = 480;
  bool hostTimeValid = true;

  struct Listener {
    AudioObjectId object;
    PropertyAddress address;
    Queue* queue;
    ListenerPtr fn;
  };
  std::vector<Listener> listeners;
  std::map<uint64_t, EngineObserver> observers;
  uint64_t nextObserver = 1;
  std::vector<std::weak_ptr<SimEngine>> engines;

  struct Fault {
    Status status = 0;
    int times = 0;
    std::string error;
  };
  std::map<SimOp, Fault> faults;

  std::optional<int> capture;  // preflight answer; nothing: no library
  SimRequest request = SimRequest::granted;
  std::vector<std::function<void(bool)>> outstanding;
  MicAuth micAuth = MicAuth::authorized;
  bool micAnswer = true;

  std::map<std::string, std::shared_ptr<std::vector<float>>> files;
  Counts counters;
  TapDescription lastTap;
  Dictionary lastAggregate;

  // What to do once the lock is released.
  struct Effects {
    std::vector<std::pair<Listener, PropertyAddress>> notes;
    std::vector<std::shared_ptr<SimEngine>> changed;
  };

  Queue& q() {
    if (!queue) queue = makeQueue("sim.io");
    return *queue;
  }

  // A fault due for `op`, consumed.
  std::optional<Fault> faultFor(SimOp op) {
    auto it = faults.find(op);
    if (it == faults.end() || it->second.status == 0 || it->second.times == 0) return {};
    Fault f = it->second;
    if (it->second.times > 0) --it->second.times;
    return f;
  }

  Device* device(AudioObjectId id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  Device* deviceByUid(const std::string& uid) {
    for (auto& [id, d] : devices)
      if (d.spec.uid == uid) return &d;
    return nullptr;
  }

  double tapRate() {
    if (tapRateFixed > 0) return tapRateFixed;
    if (auto* d = device(defaultOutput)) return d->spec.rate;
    return 48000;
  }

  void note(Effects& fx, AudioObjectId object, uint32_t selector) {
    for (auto& l : listeners)
      if (l.object == object && l.address.selector == selector)
        fx.notes.emplace_back(l, PropertyAddress{selector, l.address.scope, l.address.element});
  }

  // Taps and aggregates follow the devices; tell their listeners.
  void follow(Effects& fx) {
    double r = tapRate();
    for (auto& [id, t] : taps) {
      if (t.rate != r) {
        t.rate = r;
        note(fx, id, kAudioTapPropertyFormat);
      }
    }
    for (auto& [id, a] : aggregates) {
      auto* d = deviceByUid(a.masterUid);
      if (!d) {
        a.dead = true;
        continue;
      }
      if (a.dead) continue;
      if (a.rate != d->spec.rate) {
        a.rate = d->spec.rate;
        note(fx, id, kAudioDevicePropertyNominalSampleRate);
      }
    }
  }

  // Picks a new default when the old one went away, as the system does.
  void settleDefaults(Effects& fx) {
    if (defaultInput && !device(defaultInput)) {
      defaultInput = 0;
      for (auto& [id, d] : devices)
        if (d.spec.inputChannels > 0 && d.spec.canBeDefault) {
          defaultInput = id;
          break;
        }
      note(fx, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
    }
    if (defaultOutput && !device(defaultOutput)) {
      defaultOutput = 0;
      for (auto& [id, d] : devices)
        if (d.spec.outputChannels > 0) {
          defaultOutput = id;
          break;
        }
      note(fx, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }
  }

  void changeEngines(Effects& fx, const std::function<bool(SimEngine&)>& which);
  void run(Effects& fx);

  std::shared_ptr<std::vector<float>> fileSamples(const std::string& path) {
    auto& slot = files[path];
    if (!slot) {
      slot = std::make_shared<std::vector<float>>();
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      slot->resize(bytes.size() / 4);
      std::memcpy(slot->data(), bytes.data(), slot->size() * 4);
    }
    return slot;
  }
};

namespace {

using State = SimPlatform::State;

// Fills `n` samples of `source` for the stream whose first frame is heard at
// `t0` seconds, at `rate`.
void render(State& st, const SimSource& source, double t0, double rate, uint32_t n, float* out,
            size_t stride, float gain = 1, bool add = false) {
  auto put = [&](uint32_t i, float v) {
    if (add)
      out[i * stride] += v * gain;
    else
      out[i * stride] = v * gain;
  };
  if (!source.file.empty()) {
    auto file = st.fileSamples(source.file);
    for (uint32_t i = 0; i < n; ++i) {
      float v = 0;
      if (!file->empty()) v = (*file)[size_t(std::llround(t0 * rate) + i) % file->size()];
      put(i, v);
    }
    return;
  }
  if (!(source.frequency > 0)) {
    for (uint32_t i = 0; i < n; ++i) put(i, 0);
    return;
  }
  // A phasor turned by one sample's angle per frame: one sine per buffer.
  double w = 2 * kPi * source.frequency / rate;
  double phase = std::fmod(2 * kPi * source.frequency * t0, 2 * kPi);
  double re = std::cos(phase), im = std::sin(phase);
  double cw = std::cos(w), sw = std::sin(w);
  for (uint32_t i = 0; i < n; ++i) {
    put(i, float(source.amplitude * im));
    double r = re * cw - im * sw;
    im = re * sw + im * cw;
    re = r;
  }
}

// An engine, its input node and the node's unit in one object.
class SimEngine : public AudioEngine, public InputNode, public AudioUnit {
 public:
  explicit SimEngine(std::shared_ptr<State> st) : st_(std::move(st)) {}

  ~SimEngine() override {
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::lock_guard<std::mutex> lock(st_->mu);
    ++chain_;
  }

  InputNode& inputNode() override { return *this; }
  void prepare() override {}

  bool start(std::string& error) override {
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::unique_lock<std::mutex> lock(st_->mu);
    if (running_) return true;
    if (auto f = st_->faultFor(SimOp::engineStart)) {
      error = f->error.empty() ? "the engine failed to start (" + std::to_string(f->status) + ")"
                               : f->error;
      return false;
    }
    auto* d = inUseLocked();
    if (!d || d->spec.inputChannels == 0) {
      error = "no input device";
      return false;
    }
    running_ = true;
    ++st_->counters.enginesStarted;
    if (tapBlock_) startChainLocked();
    return true;
  }

  void stop() override {
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::lock_guard<std::mutex> lock(st_->mu);
    running_ = false;
    ++chain_;
  }

  bool isRunning() const override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return running_;
  }

  AudioUnit* audioUnit() override { return this; }

  AudioFormat inputFormat(uint32_t bus) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto* d = inUseLocked();
    if (bus != 0 || !d || d->spec.inputChannels == 0) return AudioFormat{0, 0, false};
    return AudioFormat{clientRateLocked(*d), d->spec.inputChannels, false};
  }

  void installTap(uint32_t bus, uint32_t frames, TapBlock block) override {
    if (bus != 0) return;
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::lock_guard<std::mutex> lock(st_->mu);
    tapBlock_ = std::make_shared<TapBlock>(std::move(block));
    tapFrames_ = frames ? frames : 4800;
    if (running_) startChainLocked();
  }

  void removeTap(uint32_t bus) override {
    if (bus != 0) return;
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::lock_guard<std::mutex> lock(st_->mu);
    tapBlock_.reset();
    ++chain_;
  }

  Status getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                     uint32_t& size) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (property == kAudioOutputUnitProperty_CurrentDevice) {
      if (size < 4) return kSimBadSize;
      AudioObjectId id = bound_ ? bound_ : st_->defaultInput;
      std::memcpy(data, &id, 4);
      size = 4;
      return 0;
    }
    if (property != kAudioUnitProperty_StreamFormat || element != 1) return kSimInvalidValue;
    if (size < sizeof(AudioStreamBasicDescription)) return kSimBadSize;
    auto* d = inUseLocked();
    if (!d) return kSimBadDevice;
    AudioFormat f{0, d->spec.inputChannels ? d->spec.inputChannels : 1, false};
    if (scope == kAudioUnitScope_Input)
      f.sampleRate = d->spec.rate;
    else if (scope == kAudioUnitScope_Output)
      f.sampleRate = clientRateLocked(*d);
    else
      return kSimInvalidValue;
    auto desc = streamDescription(f);
    std::memcpy(data, &desc, sizeof desc);
    size = sizeof desc;
    return 0;
  }

  Status setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                     uint32_t size) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (property == kAudioOutputUnitProperty_CurrentDevice) {
      if (size != 4) return kSimBadSize;
      if (auto f = st_->faultFor(SimOp::bind)) return f->status;
      AudioObjectId id;
      std::memcpy(&id, data, 4);
      auto* d = st_->device(id);
      if (!d || d->spec.inputChannels == 0) return kSimInvalidValue;
      bound_ = id;
      return 0;
    }
    if (property == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output &&
        element == 1) {
      if (size != sizeof(AudioStreamBasicDescription)) return kSimBadSize;
      if (auto f = st_->faultFor(SimOp::rateSet)) return f->status;
      AudioStreamBasicDescription desc;
      std::memcpy(&desc, data, sizeof desc);
      auto* d = inUseLocked();
      if (!d || !(desc.sampleRate > 0)) return kSimInvalidValue;
      clientRate_ = desc.sampleRate;
      clientFor_ = d->id;
      return 0;
    }
    return kSimInvalidValue;
  }

  // Called with the state locked.
  bool runningLocked() const { return running_; }
  bool followsDefaultLocked() const { return bound_ == 0; }
  AudioObjectId inUseIdLocked() {
    auto* d = inUseLocked();
    return d ? d->id : 0;
  }
  void configurationChangedLocked() {
    running_ = false;
    ++chain_;
  }

 private:
  State::Device* inUseLocked() { return st_->device(bound_ ? bound_ : st_->defaultInput); }

  double clientRateLocked(const State::Device& d) {
    if (clientRate_ && clientFor_ == d.id) return *clientRate_;
    return d.spec.clientRate.value_or(d.spec.rate);
  }

  void startChainLocked() {
    uint64_t chain = ++chain_;
    double start = executor().now();
    scheduleLocked(chain, start, 0);
  }

  void scheduleLocked(uint64_t chain, double start, uint64_t cycle) {
    auto* d = inUseLocked();
    if (!d) return;
    double rate = clientRateLocked(*d);
    double due = start + double((cycle + 1) * tapFrames_) / rate;
    std::weak_ptr<SimEngine> weak = std::static_pointer_cast<SimEngine>(shared_from_this_locked());
    std::weak_ptr<State> wst = st_;
    st_->q().after(due - executor().now(), [weak, wst, chain, start, cycle] {
      auto self = weak.lock();
      auto st = wst.lock();
      if (self && st) self->cycle(chain, start, cycle);
    });
  }

  void cycle(uint64_t chain, double start, uint64_t n) {
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::unique_lock<std::mutex> lock(st_->mu);
    if (chain != chain_ || !running_ || !tapBlock_) return;
    auto* d = inUseLocked();
    if (!d) return;
    double rate = clientRateLocked(*d);
    uint32_t channels = d->spec.inputChannels;
    SimSource source = d->spec.source;
    auto block = tapBlock_;
    uint32_t frames = tapFrames_;
    double t0 = start + double(n * frames) / rate;
    auto buf = PcmBuffer::make(AudioFormat{rate, channels, false}, frames);
    if (buf) {
      buf->setFrameLength(frames);
      render(*st_, source, t0, rate, frames, buf->channel(0), 1);
      // Other channels carry the inverted signal, so a mix of all channels
      // would cancel out.
      for (uint32_t c = 1; c < channels; ++c)
        render(*st_, source, t0, rate, frames, buf->channel(c), 1, -1);
    }
    scheduleLocked(chain, start, n + 1);
    lock.unlock();
    if (buf) {
      AudioTimeStamp when;
      when.sampleTime = double(n * frames);
      when.hostTime = ticksAt(t0);
      when.rateScalar = 1;
      when.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
      (*block)(*buf, when);
    }
  }

 public:
  // Set by makeEngine; the engine's own shared handle.
  std::weak_ptr<SimEngine> self;

 private:
  std::shared_ptr<SimEngine> shared_from_this_locked() { return self.lock(); }

  std::shared_ptr<State> st_;
  AudioObjectId bound_ = 0;  // 0: follows the default input
  std::optional<double> clientRate_;
  AudioObjectId clientFor_ = 0;
  bool running_ = false;
  std::shared_ptr<TapBlock> tapBlock_;
  uint32_t tapFrames_ = 4800;
  uint64_t chain_ = 0;
};

// Schedules the next IO cycle of an aggregate device's proc.
void scheduleIo(const std::shared_ptr<State>& st, AudioObjectId agg, IOProcId proc, uint64_t chain,
                double start, uint64_t cycle, double rate, uint32_t frames);

void ioCycle(const std::shared_ptr<State>& st, AudioObjectId agg, IOProcId proc, uint64_t chain,
             double start, uint64_t n, double rate, uint32_t frames) {
  std::lock_guard<std::recursive_mutex> io(st->io);
  std::unique_lock<std::mutex> lock(st->mu);
  auto a = st->aggregates.find(agg);
  if (a == st->aggregates.end()) return;
  auto p = a->second.procs.find(proc);
  if (p == a->second.procs.end() || !p->second.running || p->second.chain != chain) return;
  scheduleIo(st, agg, proc, chain, start, n + 1, rate, frames);
  if (a->second.dead) return;  // a device that is gone delivers nothing
  double t0 = start + double(n * frames) / rate;

  // The main device's own input stream first, then the tap's stream.
  std::vector<std::vector<float>> data;
  if (auto* d = st->deviceByUid(a->second.masterUid); d && d->spec.inputChannels > 0) {
    uint32_t ch = d->spec.inputChannels;
    data.emplace_back(size_t(frames) * ch, 0.0f);
    for (uint32_t c = 0; c < ch; ++c)
      render(*st, d->spec.source, t0, rate, frames, data.back().data() + c, ch);
  }
  std::vector<float> mix(frames, 0.0f);
  for (auto& [tid, tap] : st->taps) {
    if (tap.description.uuid != a->second.tapUuid) continue;
    auto& ex = tap.description.excludedProcesses;
    for (auto& [pid, proc] : st->processes) {
      if (std::find(ex.begin(), ex.end(), pid) != ex.end()) continue;
      if (proc.plays.frequency > 0 || !proc.plays.file.empty())
        render(*st, proc.plays, t0, rate, frames, mix.data(), 1, 1, true);
    }
  }
  uint32_t ch = st->tapChannels;
  if (st->tapInterleaved) {
    data.emplace_back(size_t(frames) * ch, 0.0f);
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < ch; ++c) data.back()[size_t(i) * ch + c] = mix[i];
  } else {
    for (uint32_t c = 0; c < ch; ++c) data.push_back(mix);
  }
  std::vector<AudioBuffer> list;
  size_t tapFirst = data.size() - (st->tapInterleaved ? 1 : ch);
  for (size_t i = 0; i < data.size(); ++i) {
    uint32_t channels =
        i < tapFirst ? uint32_t(data[i].size() / frames) : (st->tapInterleaved ? ch : 1);
    list.push_back(AudioBuffer{channels, uint32_t(data[i].size() * 4), data[i].data()});
  }
  IOBlock block = p->second.block;
  bool hostValid = st->hostTimeValid;
  lock.unlock();
  AudioTimeStamp when;
  when.sampleTime = double(n * frames);
  when.hostTime = hostValid ? ticksAt(t0) : 0;
  when.rateScalar = 1;
  when.flags = kAudioTimeStampSampleTimeValid | (hostValid ? kAudioTimeStampHostTimeValid : 0);
  block(AudioBufferList(list), when);
}

void scheduleIo(const std::shared_ptr<State>& st, AudioObjectId agg, IOProcId proc, uint64_t chain,
                double start, uint64_t cycle, double rate, uint32_t frames) {
  double due = start + double((cycle + 1) * frames) / rate;
  std::weak_ptr<State> weak = st;
  st->q().after(due - executor().now(), [weak, agg, proc, chain, start, cycle, rate, frames] {
    if (auto s = weak.lock()) ioCycle(s, agg, proc, chain, start, cycle, rate, frames);
  });
}

}  // namespace

void State::changeEngines(Effects& fx, const std::function<bool(SimEngine&)>& which) {
  for (auto it = engines.begin(); it != engines.end();) {
    auto e = it->lock();
    if (!e) {
      it = engines.erase(it);
      continue;
    }
    if (e->runningLocked() && which(*e)) {
      e->configurationChangedLocked();
      fx.changed.push_back(e);
    }
    ++it;
  }
}

void State::run(Effects& fx) {
  for (auto& [l, addr] : fx.notes) {
    auto fn = l.fn;
    PropertyAddress a = addr;
    l.queue->async([fn, a] { (*fn)(std::span<const PropertyAddress>(&a, 1)); });
  }
  if (fx.changed.empty()) return;
  std::vector<EngineObserver> obs;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [k, o] : observers) obs.push_back(o);
  }
  for (auto& e : fx.changed) {
    AudioEnginePtr engine = e;
    for (auto& o : obs) o(engine);
  }
}

// SimPlatform

SimPlatform::SimPlatform() {
  reset();
}
SimPlatform::~SimPlatform() = default;

void SimPlatform::reset() {
  auto st = std::make_shared<State>();
  st->selfPid = int32_t(DeviceServices::currentProcessId());
  st->parents[st->selfPid] = DeviceServices::parentProcessId(st->selfPid);
  state_ = st;
}

void SimPlatform::useDefaults() {
  SimDevice mic;
  mic.uid = "sim-mic";
  mic.name = "Sim Microphone";
  mic.inputChannels = 1;
  mic.source.frequency = 440;
  mic.source.amplitude = 0.1;
  addDevice(mic);
  SimDevice speakers;
  speakers.uid = "sim-speakers";
  speakers.name = "Sim Speakers";
  speakers.outputChannels = 2;
  addDevice(speakers);
  setDefaultInput("sim-mic");
  setDefaultOutput("sim-speakers");
  int32_t self = currentProcessId();
  int32_t host = parentProcessId(self);
  addProcess(self, host);
  addProcess(host, 1, SimSource{660, 0.1, ""});
  addProcess(90001, 1, SimSource{1000, 0.1, ""});
}

AudioObjectId SimPlatform::addDevice(const SimDevice& device) {
  auto& st = *state_;
  State::Effects fx;
  AudioObjectId id;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (auto* old = st.deviceByUid(device.uid)) st.devices.erase(old->id);
    id = st.nextId++;
    st.devices[id] = State::Device{id, device};
    st.note(fx, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    st.follow(fx);
  }
  st.run(fx);
  return id;
}

void SimPlatform::unplug(const std::string& uid) {
  auto& st = *state_;
  State::Effects fx;
  {
    std::lock_guard<std::recursive_mutex> io(st.io);
    std::lock_guard<std::mutex> lock(st.mu);
    auto* d = st.deviceByUid(uid);
    if (!d) return;
    AudioObjectId id = d->id;
    bool wasDefaultInput = st.defaultInput == id;
    st.changeEngines(fx, [&](SimEngine& e) {
      return e.inUseIdLocked() == id || (wasDefaultInput && e.followsDefaultLocked());
    });
    st.devices.erase(id);
    st.note(fx, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    st.settleDefaults(fx);
    st.follow(fx);
  }
  st.run(fx);
}

void SimPlatform::setDefaultInput(const std::string& uid) {
  auto& st = *state_;
  State::Effects fx;
  {
    std::lock_guard<std::recursive_mutex> io(st.io);
    std::lock_guard<std::mutex> lock(st.mu);
    auto* d = uid.empty() ? nullptr : st.deviceByUid(uid);
    AudioObjectId id = d ? d->id : 0;
    if (id == st.defaultInput) return;
    st.defaultInput = id;
    st.changeEngines(fx, [](SimEngine& e) { return e.followsDefaultLocked(); });
    st.note(fx, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  st.run(fx);
}

void SimPlatform::setDefaultOutput(const std::string& uid) {
  auto& st = *state_;
  State::Effects fx;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    auto* d = uid.empty() ? nullptr : st.deviceByUid(uid);
    AudioObjectId id = d ? d->id : 0;
    if (id == st.defaultOutput) return;
    st.defaultOutput = id;
    st.note(fx, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    st.follow(fx);
  }
  st.run(fx);
}

void SimPlatform::setRate(const std::string& uid, double rate) {
  auto& st = *state_;
  State::Effects fx;
  {
    std::lock_guard<std::recursive_mutex> io(st.io);
    std::lock_guard<std::mutex> lock(st.mu);
    auto* d = st.deviceByUid(uid);
    if (!d || d->spec.rate == rate) return;
    d->spec.rate = rate;
    AudioObjectId id = d->id;
    st.note(fx, id, kAudioDevicePropertyNominalSampleRate);
    st.changeEngines(fx, [&](SimEngine& e) { return e.inUseIdLocked() == id; });
    st.follow(fx);
  }
  st.run(fx);
}

void SimPlatform::setClientRate(const std::string& uid, double rate) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (auto* d = state_->deviceByUid(uid)) d->spec.clientRate = rate;
}

std::optional<AudioObjectId> SimPlatform::deviceId(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (auto* d = state_->deviceByUid(uid)) return d->id;
  return std::nullopt;
}

void SimPlatform::setTapRate(double rate) {
  auto& st = *state_;
  State::Effects fx;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.tapRateFixed = rate;
    st.follow(fx);
  }
  st.run(fx);
}

void SimPlatform::setTapFormat(uint32_t channels, bool interleaved) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->tapChannels = channels ? channels : 1;
  state_->tapInterleaved = interleaved;
}

void SimPlatform::setHostTimeValid(bool valid) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hostTimeValid = valid;
}

void SimPlatform::setIoFrames(uint32_t frames) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->ioFrames = frames ? frames : 480;
}

AudioObjectId SimPlatform::addProcess(int32_t pid, int32_t parent, const SimSource& plays) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  for (auto it = st.processes.begin(); it != st.processes.end(); ++it)
    if (it->second.pid == pid) {
      st.processes.erase(it);
      break;
    }
  AudioObjectId id = st.nextId++;
  st.processes[id] = State::Process{id, pid, parent, plays};
  st.parents[pid] = parent;
  return id;
}

void SimPlatform::setSelf(int32_t pid, int32_t hostPid) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->selfPid = pid;
  state_->parents[pid] = hostPid;
}

void SimPlatform::stopEngines() {
  auto& st = *state_;
  State::Effects fx;
  {
    std::lock_guard<std::recursive_mutex> io(st.io);
    std::lock_guard<std::mutex> lock(st.mu);
    st.changeEngines(fx, [](SimEngine&) { return true; });
  }
  st.run(fx);
}

void SimPlatform::fail(SimOp op, Status status, int times, const std::string& error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults[op] = State::Fault{status, times, error};
}

void SimPlatform::setCapturePermission(std::optional<int> answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->capture = answer;
}

void SimPlatform::setRequestAnswer(SimRequest answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->request = answer;
}

void SimPlatform::answerRequest(bool granted) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    waiting.swap(state_->outstanding);
  }
  for (auto& answer : waiting) state_->q().async([answer, granted] { answer(granted); });
}

void SimPlatform::setMicAuth(MicAuth auth, bool answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->micAuth = auth;
  state_->micAnswer = answer;
}

MicAuth SimPlatform::micAuth() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->micAuth;
}

bool SimPlatform::micAnswer() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->micAnswer;
}

std::optional<PrivacyLibrary> SimPlatform::privacyLibrary() {
  std::weak_ptr<State> weak = state_;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->capture) return std::nullopt;
  }
  PrivacyLibrary lib;
  lib.preflight = [weak](const std::string&) {
    auto st = weak.lock();
    if (!st) return 2;
    std::lock_guard<std::mutex> lock(st->mu);
    return st->capture.value_or(2);
  };
  lib.request = [weak](const std::string&, std::function<void(bool)> answer) {
    auto st = weak.lock();
    if (!st) return;
    SimRequest mode;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      ++st->counters.requests;
      mode = st->request;
      if (mode == SimRequest::later) {
        st->outstanding.push_back(std::move(answer));
        return;
      }
    }
    bool granted = mode == SimRequest::granted;
    st->q().async([answer = std::move(answer), granted] { answer(granted); });
  };
  return lib;
}

SimPlatform::Counts SimPlatform::counts() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  Counts c = st.counters;
  c.taps = int(st.taps.size());
  c.aggregates = int(st.aggregates.size());
  c.ioProcs = 0;
  c.runningDevices = 0;
  for (auto& [id, a] : st.aggregates) {
    c.ioProcs += int(a.procs.size());
    for (auto& [pid, p] : a.procs)
      if (p.running) {
        ++c.runningDevices;
        break;
      }
  }
  c.engines = 0;
  c.runningEngines = 0;
  for (auto& w : st.engines)
    if (auto e = w.lock()) {
      ++c.engines;
      if (e->runningLocked()) ++c.runningEngines;
    }
  c.listeners = int(st.listeners.size());
  c.observers = int(st.observers.size());
  return c;
}

TapDescription SimPlatform::lastTap() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lastTap;
}

Dictionary SimPlatform::lastAggregate() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lastAggregate;
}

// Properties

namespace {

template <typename T>
Status put(const T& value, uint32_t& size, void* data) {
  if (size < sizeof(T)) return kSimBadSize;
  std::memcpy(data, &value, sizeof(T));
  size = sizeof(T);
  return 0;
}

Status putIds(const std::vector<AudioObjectId>& ids, uint32_t& size, void* data) {
  uint32_t n = std::min<uint32_t>(size / 4, uint32_t(ids.size()));
  if (n) std::memcpy(data, ids.data(), size_t(n) * 4);
  size = n * 4;
  return 0;
}

}  // namespace

Status SimPlatform::getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                        uint32_t& size) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  size = 0;
  if (object == kAudioObjectSystemObject) {
    switch (address.selector) {
      case kAudioHardwarePropertyDevices:
        size = uint32_t(st.devices.size() * 4);
        return 0;
      case kAudioHardwarePropertyProcessObjectList:
        size = uint32_t(st.processes.size() * 4);
        return 0;
      case kAudioHardwarePropertyDefaultInputDevice:
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyTranslatePIDToProcessObject:
      case kAudioHardwarePropertyTranslateUIDToDevice:
        size = 4;
        return 0;
    }
    return kSimUnknownProperty;
  }
  if (auto* d = st.device(object)) {
    if (address.selector == kAudioDevicePropertyStreams) {
      uint32_t ch = address.scope == kAudioObjectPropertyScopeInput ? d->spec.inputChannels
                    : address.scope == kAudioObjectPropertyScopeOutput
                        ? d->spec.outputChannels
                        : d->spec.inputChannels + d->spec.outputChannels;
      size = ch ? 4 : 0;
      return 0;
    }
    if (address.selector == kAudioDevicePropertyNominalSampleRate) {
      size = 8;
      return 0;
    }
    return kSimUnknownProperty;
  }
  if (st.taps.count(object)) {
    if (address.selector != kAudioTapPropertyFormat) return kSimUnknownProperty;
    size = sizeof(AudioStreamBasicDescription);
    return 0;
  }
  return kSimBadObject;
}

Status SimPlatform::getPropertyData(AudioObjectId object, const PropertyAddress& address,
                                    const Qualifier& qualifier, uint32_t& size, void* data) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (object == kAudioObjectSystemObject) {
    switch (address.selector) {
      case kAudioHardwarePropertyDefaultInputDevice:
        return put(st.defaultInput, size, data);
      case kAudioHardwarePropertyDefaultOutputDevice:
        return put(st.defaultOutput, size, data);
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectId> ids;
        for (auto& [id, d] : st.devices) ids.push_back(id);
        return putIds(ids, size, data);
      }
      case kAudioHardwarePropertyProcessObjectList: {
        std::vector<AudioObjectId> ids;
        for (auto& [id, p] : st.processes) ids.push_back(id);
        return putIds(ids, size, data);
      }
      case kAudioHardwarePropertyTranslatePIDToProcessObject: {
        auto* pid = std::get_if<int32_t>(&qualifier);
        if (!pid) return kSimBadSize;
        AudioObjectId found = 0;
        for (auto& [id, p] : st.processes)
          if (p.pid == *pid) found = id;
        return put(found, size, data);
      }
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        auto* uid = std::get_if<std::string>(&qualifier);
        if (!uid) return kSimBadSize;
        auto* d = st.deviceByUid(*uid);
        return put(d ? d->id : AudioObjectId(0), size, data);
      }
    }
    return kSimUnknownProperty;
  }
  if (auto it = st.processes.find(object); it != st.processes.end()) {
    if (address.selector != kAudioProcessPropertyPID) return kSimUnknownProperty;
    return put(it->second.pid, size, data);
  }
  if (auto* d = st.device(object)) {
    switch (address.selector) {
      case kAudioDevicePropertyNominalSampleRate:
        if (auto f = st.faultFor(SimOp::rateRead)) return f->status;
        return put(d->spec.rate, size, data);
      case kAudioDevicePropertyDeviceCanBeDefaultDevice: {
        uint32_t flag = address.scope == kAudioObjectPropertyScopeInput
                            ? (d->spec.inputChannels > 0 && d->spec.canBeDefault)
                            : (d->spec.outputChannels > 0 && d->spec.canBeDefault);
        return put(flag, size, data);
      }
      case kAudioDevicePropertyStreams: {
        std::vector<AudioObjectId> ids;
        bool in = address.scope != kAudioObjectPropertyScopeOutput && d->spec.inputChannels;
        bool out = address.scope != kAudioObjectPropertyScopeInput && d->spec.outputChannels;
        if (in) ids.push_back(object * 16 + 1);
        if (out) ids.push_back(object * 16 + 2);
        return putIds(ids, size, data);
      }
    }
    return kSimUnknownProperty;
  }
  if (auto it = st.aggregates.find(object); it != st.aggregates.end()) {
    if (address.selector != kAudioDevicePropertyNominalSampleRate) return kSimUnknownProperty;
    if (auto f = st.faultFor(SimOp::rateRead)) return f->status;
    if (!(it->second.rate > 0)) return kSimBadDevice;
    return put(it->second.rate, size, data);
  }
  if (auto it = st.taps.find(object); it != st.taps.end()) {
    if (address.selector != kAudioTapPropertyFormat) return kSimUnknownProperty;
    if (auto f = st.faultFor(SimOp::tapFormat)) return f->status;
    AudioFormat f{it->second.rate, st.tapChannels, st.tapInterleaved};
    return put(streamDescription(f), size, data);
  }
  return kSimBadObject;
}

Status SimPlatform::getPropertyText(AudioObjectId object, const PropertyAddress& address,
                                    std::optional<std::string>& text) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  text.reset();
  if (auto* d = st.device(object)) {
    if (address.selector == kAudioDevicePropertyDeviceUID) {
      text = d->spec.uid;
      return 0;
    }
    if (address.selector == kAudioObjectPropertyName) {
      if (d->spec.hasName) text = d->spec.name;
      return 0;
    }
    return kSimUnknownProperty;
  }
  if (auto it = st.aggregates.find(object); it != st.aggregates.end()) {
    auto& desc = it->second.description;
    const char* key = address.selector == kAudioDevicePropertyDeviceUID
                          ? kAudioAggregateDeviceUIDKey
                          : kAudioAggregateDeviceNameKey;
    if (desc.contains(key) && desc[key].is_string()) text = desc[key].get<std::string>();
    return 0;
  }
  if (auto it = st.taps.find(object); it != st.taps.end()) {
    if (address.selector == kAudioDevicePropertyDeviceUID) text = it->second.description.uuid;
    if (address.selector == kAudioObjectPropertyName) text = it->second.description.name;
    return 0;
  }
  if (object == kAudioObjectSystemObject) return kSimUnknownProperty;
  return kSimBadObject;
}

Status SimPlatform::addPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                        Queue& queue, ListenerPtr listener) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (!listener) return kSimInvalidValue;
  if (object != kAudioObjectSystemObject && !st.device(object) && !st.taps.count(object) &&
      !st.aggregates.count(object))
    return kSimBadObject;
  st.listeners.push_back(State::Listener{object, address, &queue, std::move(listener)});
  return 0;
}

Status SimPlatform::removePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                           Queue& queue, const ListenerPtr& listener) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& ls = state_->listeners;
  for (auto it = ls.begin(); it != ls.end(); ++it) {
    if (it->object == object && it->address == address && it->queue == &queue &&
        it->fn == listener) {
      ls.erase(it);
      return 0;
    }
  }
  return kSimBadObject;
}

Status SimPlatform::createProcessTap(const TapDescription& description, AudioObjectId& tap) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  st.lastTap = description;
  if (auto f = st.faultFor(SimOp::tap)) return f->status;
  tap = st.nextId++;
  st.taps[tap] = State::Tap{description, st.tapRate()};
  ++st.counters.tapsCreated;
  return 0;
}

Status SimPlatform::destroyProcessTap(AudioObjectId tap) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (!st.taps.erase(tap)) return kSimBadObject;
  std::erase_if(st.listeners, [tap](const State::Listener& l) { return l.object == tap; });
  return 0;
}

Status SimPlatform::createAggregateDevice(const Dictionary& description, AudioObjectId& device) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  st.lastAggregate = description;
  if (auto f = st.faultFor(SimOp::aggregate)) return f->status;
  State::Aggregate a;
  a.description = description;
  try {
    a.masterUid = description.at(kAudioAggregateDeviceMainSubDeviceKey).get<std::string>();
    a.tapUuid = description.at(kAudioAggregateDeviceTapListKey)
                    .at(0)
                    .at(kAudioSubTapUIDKey)
                    .get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return kSimInvalidValue;
  }
  auto* d = st.deviceByUid(a.masterUid);
  if (!d) return kSimBadDevice;
  a.rate = d->spec.rate;
  device = st.nextId++;
  st.aggregates[device] = std::move(a);
  ++st.counters.aggregatesCreated;
  return 0;
}

Status SimPlatform::destroyAggregateDevice(AudioObjectId device) {
  std::lock_guard<std::recursive_mutex> io(state_->io);
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (!st.aggregates.erase(device)) return kSimBadObject;
  std::erase_if(st.listeners, [device](const State::Listener& l) { return l.object == device; });
  return 0;
}

Status SimPlatform::createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (auto f = st.faultFor(SimOp::ioProc)) return f->status;
  auto it = st.aggregates.find(device);
  if (it == st.aggregates.end()) return kSimBadObject;
  proc = st.nextProc++;
  it->second.procs[proc] = State::Proc{std::move(block), false, 0};
  return 0;
}

Status SimPlatform::deviceStart(AudioObjectId device, IOProcId proc) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (auto f = st.faultFor(SimOp::deviceStart)) return f->status;
  auto it = st.aggregates.find(device);
  if (it == st.aggregates.end()) return kSimBadObject;
  auto p = it->second.procs.find(proc);
  if (p == it->second.procs.end()) return kSimBadObject;
  if (it->second.dead) return kSimBadDevice;
  if (p->second.running) return 0;
  p->second.running = true;
  uint64_t chain = ++p->second.chain;
  scheduleIo(state_, device, proc, chain, executor().now(), 0, it->second.rate, st.ioFrames);
  return 0;
}

Status SimPlatform::deviceStop(AudioObjectId device, IOProcId proc) {
  std::lock_guard<std::recursive_mutex> io(state_->io);
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->aggregates.find(device);
  if (it == state_->aggregates.end()) return kSimBadObject;
  auto p = it->second.procs.find(proc);
  if (p == it->second.procs.end()) return kSimBadObject;
  p->second.running = false;
  ++p->second.chain;
  return 0;
}

Status SimPlatform::destroyIOProc(AudioObjectId device, IOProcId proc) {
  std::lock_guard<std::recursive_mutex> io(state_->io);
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->aggregates.find(device);
  if (it == state_->aggregates.end()) return kSimBadObject;
  return it->second.procs.erase(proc) ? 0 : kSimBadObject;
}

AudioEnginePtr SimPlatform::makeEngine() {
  auto engine = std::make_shared<SimEngine>(state_);
  engine->self = engine;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->engines.push_back(engine);
  return engine;
}

uint64_t SimPlatform::observeEngineConfigurationChange(EngineObserver observer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  uint64_t token = state_->nextObserver++;
  state_->observers[token] = std::move(observer);
  return token;
}

void SimPlatform::removeEngineObserver(uint64_t token) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->observers.erase(token);
}

int32_t SimPlatform::currentProcessId() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->selfPid;
}

int32_t SimPlatform::parentProcessId(int32_t pid) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->parents.find(pid);
  return it == state_->parents.end() ? 0 : it->second;
}

// Scenarios

namespace {

std::map<std::string, std::string> options(std::istringstream& in, std::string* name) {
  std::map<std::string, std::string> opts;
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      opts[word] = "";
      continue;
    }
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    if (key == "name" && name) {
      std::string rest;
      std::getline(in, rest);
      *name = value + rest;
      continue;
    }
    if (key == "error") {
      std::string rest;
      std::getline(in, rest);
      value += rest;
    }
    opts[key] = value;
  }
  return opts;
}

std::optional<SimOp> opNamed(const std::string& name) {
  static const std::map<std::string, SimOp> ops = {
      {"tap", SimOp::tap},
      {"tap-format", SimOp::tapFormat},
      {"aggregate", SimOp::aggregate},
      {"io-proc", SimOp::ioProc},
      {"device-start", SimOp::deviceStart},
      {"bind", SimOp::bind},
      {"engine-start", SimOp::engineStart},
      {"rate-set", SimOp::rateSet},
      {"rate-read", SimOp::rateRead},
  };
  auto it = ops.find(name);
  if (it == ops.end()) return std::nullopt;
  return it->second;
}

double number(const std::string& text, double fallback = 0) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end && *end == 0 && !text.empty() ? v : fallback;
}

}  // namespace

// Runs one command; false when it does not read.
static bool runCommand(SimPlatform& p, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "defaults") {
    p.useDefaults();
  } else if (cmd == "device") {
    SimDevice d;
    if (!(in >> d.uid)) return false;
    std::string name;
    bool named = false;
    auto o = options(in, &name);
    if (!name.empty() || o.count("name")) named = true;
    d.name = named ? name : d.uid;
    d.hasName = !o.count("noname");
    d.inputChannels = uint32_t(number(o["in"], 0));
    d.outputChannels = uint32_t(number(o["out"], 0));
    d.rate = number(o["rate"], 48000);
    if (o.count("client-rate")) d.clientRate = number(o["client-rate"], d.rate);
    d.canBeDefault = o.count("default-ok") ? o["default-ok"] != "0" : true;
    d.source.frequency = number(o["tone"], d.inputChannels ? 440 : 0);
    d.source.amplitude = o.count("amp") ? number(o["amp"], 0.1) : 0.1;
    d.source.file = o["file"];
    p.addDevice(d);
  } else if (cmd == "unplug") {
    std::string uid;
    if (!(in >> uid)) return false;
    p.unplug(uid);
  } else if (cmd == "default-input" || cmd == "default-output") {
    std::string uid;
    if (!(in >> uid)) return false;
    if (uid == "none") uid.clear();
    if (cmd == "default-input")
      p.setDefaultInput(uid);
    else
      p.setDefaultOutput(uid);
  } else if (cmd == "rate" || cmd == "client-rate") {
    std::string uid, hz;
    if (!(in >> uid >> hz) || !(number(hz) > 0)) return false;
    if (cmd == "rate")
      p.setRate(uid, number(hz));
    else
      p.setClientRate(uid, number(hz));
  } else if (cmd == "tap-rate") {
    std::string hz;
    if (!(in >> hz)) return false;
    p.setTapRate(hz == "auto" ? 0 : number(hz));
  } else if (cmd == "tap-format") {
    auto o = options(in, nullptr);
    p.setTapFormat(uint32_t(number(o["channels"], 2)), o["interleaved"] != "0");
  } else if (cmd == "process") {
    std::string pidText;
    if (!(in >> pidText)) return false;
    auto o = options(in, nullptr);
    int32_t self = p.currentProcessId();
    int32_t parent = 1;
    if (o["parent"] == "self")
      parent = self;
    else if (o["parent"] == "host")
      parent = p.parentProcessId(self);
    else if (o.count("parent"))
      parent = int32_t(number(o["parent"], 1));
    SimSource plays{number(o["tone"], 0), o.count("amp") ? number(o["amp"], 0.1) : 0.1, o["file"]};
    p.addProcess(int32_t(number(pidText, 0)), parent, plays);
  } else if (cmd == "self") {
    std::string pid;
    if (!(in >> pid)) return false;
    auto o = options(in, nullptr);
    p.setSelf(int32_t(number(pid)), int32_t(number(o["host"], 1)));
  } else if (cmd == "stop-engine") {
    p.stopEngines();
  } else if (cmd == "fail") {
    std::string name, status;
    if (!(in >> name >> status)) return false;
    auto op = opNamed(name);
    if (!op) return false;
    auto o = options(in, nullptr);
    int times = o.count("times") ? int(number(o["times"], -1)) : -1;
    p.fail(*op, Status(number(status)), times, o["error"]);
  } else if (cmd == "permission") {
    std::string v;
    if (!(in >> v)) return false;
    if (v == "missing")
      p.setCapturePermission(std::nullopt);
    else
      p.setCapturePermission(int(number(v, 2)));
  } else if (cmd == "request") {
    std::string v;
    if (!(in >> v)) return false;
    if (v == "granted")
      p.setRequestAnswer(SimRequest::granted);
    else if (v == "refused")
      p.setRequestAnswer(SimRequest::refused);
    else if (v == "later")
      p.setRequestAnswer(SimRequest::later);
    else
      return false;
  } else if (cmd == "answer") {
    std::string v;
    if (!(in >> v) || (v != "granted" && v != "refused")) return false;
    p.answerRequest(v == "granted");
  } else if (cmd == "mic-auth") {
    std::string v;
    if (!(in >> v)) return false;
    int n = int(number(v, 3));
    if (n < 0 || n > 3) return false;
    p.setMicAuth(MicAuth(n), p.micAnswer());
  } else if (cmd == "mic-answer") {
    std::string v;
    if (!(in >> v)) return false;
    p.setMicAuth(p.micAuth(), v == "yes");
  } else if (cmd == "host-time") {
    std::string v;
    if (!(in >> v)) return false;
    p.setHostTimeValid(v != "0");
  } else if (cmd == "io-frames") {
    std::string v;
    if (!(in >> v)) return false;
    p.setIoFrames(uint32_t(number(v, 480)));
  } else {
    return false;
  }
  return true;
}

bool SimPlatform::loadScenario(const std::string& text, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::vector<std::pair<double, std::string>> timed;
  std::vector<std::string> now;
  while (std::getline(lines, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string first;
    if (!(in >> first)) continue;
    if (first == "at") {
      std::string when;
      in >> when;
      char* end = nullptr;
      double t = std::strtod(when.c_str(), &end);
      std::string rest;
      std::getline(in, rest);
      if (when.empty() || *end != 0 || t < 0 ||
          rest.find_first_not_of(" \t") == std::string::npos) {
        if (error) *error = "line " + std::to_string(number) + ": " + line;
        return false;
      }
      timed.emplace_back(t, rest);
    } else {
      now.push_back(line);
    }
  }
  for (auto& l : now) {
    if (!runCommand(*this, l)) {
      if (error) *error = "can't run: " + l;
      return false;
    }
  }
  std::weak_ptr<State> weak = state_;
  for (auto& [t, l] : timed) {
    std::string cmd = l;
    state_->q().after(t, [this, weak, cmd] {
      auto st = weak.lock();
      if (!st || st != state_) return;
      if (!runCommand(*this, cmd)) simLog("sim: can't run: " + cmd);
    });
  }
  return true;
}

bool SimPlatform::loadScenarioFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "can't read " + path;
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return loadScenario(text, error);
}

SimPlatform& sim() {
  static SimPlatform* platform = [] {
    auto* p = new SimPlatform;  // lives as long as the process
    // The microphone permission may also be chosen on its own.
    if (const char* v = std::getenv("TAVLO_SIM_MIC_AUTH")) {
      int n = std::atoi(v);
      if (n >= 0 && n <= 3) p->setMicAuth(MicAuth(n), p->micAnswer());
    }
    if (const char* v = std::getenv("TAVLO_SIM_MIC_ANSWER"))
      p->setMicAuth(p->micAuth(), std::string(v) != "no");
    if (const char* path = std::getenv("TAVLO_SIM_SCENARIO")) {
      std::string error;
      if (!p->loadScenarioFile(path, &error)) simLog("sim: " + error);
    } else {
      p->useDefaults();
    }
    return p;
  }();
  return *platform;
}

DeviceServices& deviceServices() {
  return sim();
}

}  // namespace tavlo
