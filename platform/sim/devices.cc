// The simulated platform: the device services over the simulated server,
// and the hook in front of them that fails what the test names and shows
// what Core Audio shows and no sound server does.
#include <cstdlib>
#include <cstring>

#include "platform/sim/scenario.h"
#include "platform/sim/state.h"

namespace tavlo {

using State = SimPlatform::State;

// The device services over the simulated server, with the process table and
// the tap format the test chose.
class SimDevices final : public ServerDevices {
 public:
  // The connection source hands back the same simulated server on every call, so every connection
  // the services ask for is that one server.
  SimDevices(const std::shared_ptr<SimServer>& server, std::shared_ptr<State> st)
      : ServerDevices([server]() -> std::shared_ptr<server::Connection> { return server; }),
        st_(std::move(st)) {}

  // Reads the simulated own pid under the state lock; `reset` seeds it from the real process and
  // `setSelf` replaces it.
  int32_t currentProcessId() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->selfPid;
  }
  // A pid missing from the simulated process table gets parent 0.
  int32_t parentProcessId(int32_t pid) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->parents.find(pid);
    return it == st_->parents.end() ? 0 : it->second;
  }
  AudioEnginePtr makeEngine() override;

  // After the tap format or this process changed.
  void retake() { refresh(); }
  // An id the model does not know gives an empty uid.
  std::string uidOf(AudioObjectId id) const {
    auto d = model().device(id);
    return d ? d->uid : "";
  }

 protected:
  // A positive fixed tap rate wins over the asked rate: with `tapRateFixed` 0 and `rate` 48000 the
  // tap reports 48000; with `tapRateFixed` 44100 it reports 44100 whatever is asked. Channels and
  // interleaving always come from the state.
  AudioFormat tapFormat(double rate) const override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return AudioFormat{st_->tapRateFixed > 0 ? st_->tapRateFixed : rate, st_->tapChannels,
                       st_->tapInterleaved};
  }

 private:
  // Shared with the platform and each engine made here, so changes from the test reach them all.
  std::shared_ptr<State> st_;
};

namespace {

// The server's engine, failing as told; its client side starts where the
// device's does on Core Audio.
class SimEngine final : public ServerEngine {
 public:
  // Keeps its own reference to the simulated services to reach `uidOf` and `model`.
  SimEngine(SimDevices& devices, std::shared_ptr<State> st)
      : ServerEngine(devices), devices_(devices), st_(std::move(st)) {}

  // The engine-start fault is checked before anything starts. With no message given, the error
  // names the status: status -10 gives "the engine failed to start (-10)".
  bool start(std::string& error) override {
    if (auto f = st_->faultFor(SimOp::engineStart)) {
      error = f->error.empty() ? "the engine failed to start (" + std::to_string(f->status) + ")"
                               : f->error;
      return false;
    }
    // `enginesStarted` counts only a start from stopped, so starting an engine that already runs
    // adds nothing.
    bool was = isRunning();
    if (!ServerEngine::start(error)) return false;
    if (!was) {
      std::lock_guard<std::mutex> lock(st_->mu);
      ++st_->counters.enginesStarted;
    }
    return true;
  }

  // Binding and the client-rate format are the two calls a test can make fail; every other
  // property goes straight to the base engine.
  Status setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                     uint32_t size) override {
    bool bind = property == kAudioOutputUnitProperty_CurrentDevice;
    // The stream format on the output scope of element 1 is the format the input side hands its
    // audio in.
    bool rate = property == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output &&
                element == 1;
    // A fault returns its status before the base engine sees the call, so the binding stays as it
    // was.
    if (bind)
      if (auto f = st_->faultFor(SimOp::bind)) return f->status;
    if (rate)
      if (auto f = st_->faultFor(SimOp::rateSet)) return f->status;
    Status s = ServerEngine::setProperty(property, scope, element, data, size);
    // After a successful bind the newly bound device's client side starts at that device's client
    // rate.
    if (s == 0 && bind) startClientSide();
    return s;
  }

  // The client side of the device in use starts at the device's client
  // rate, when it has one.
  void startClientSide() {
    // Asks the base engine which device is in use, so a device that follows the default input is
    // handled like a bound one.
    AudioObjectId id = 0;
    uint32_t size = sizeof id;
    // When the current device can't be read, the format is left as it is.
    if (getProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &id, size) !=
        0)
      return;
    std::string uid = devices_.uidOf(id);
    double rate;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      auto it = st_->clientRates.find(uid);
      // A device with no client rate in the state keeps the rate the base engine chooses.
      if (it == st_->clientRates.end()) return;
      rate = it->second;
    }
    auto d = devices_.model().device(id);
    // A device the model no longer knows is skipped.
    if (!d) return;
    // The format carries the device's input channel count and is non-interleaved.
    auto desc = streamDescription(AudioFormat{rate, d->inputChannels, false});
    // Calls the base engine directly, so the rate-set fault does not hit this internal set and it
    // does not loop back into `startClientSide`.
    ServerEngine::setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &desc,
                              sizeof desc);
  }

 private:
  SimDevices& devices_;
  std::shared_ptr<State> st_;
};

// An aggregate's IO block as Core Audio would call it: the main device's
// own input stream first when it has one, then the tap's stream in the
// tap's format; the host time only when the test lets it be valid. The
// server's devices hand one stereo buffer.
IOBlock asCoreAudio(std::shared_ptr<State> st, std::string main, IOBlock block) {
  // The tap format and host-time switch are read under the lock on every call, so a test change
  // takes effect on the next IO block.
  return
      [st, main, block = std::move(block)](const AudioBufferList& in, const AudioTimeStamp& when) {
        uint32_t channels;
        bool interleaved, hostValid;
        {
          std::lock_guard<std::mutex> lock(st->mu);
          channels = st->tapChannels;
          interleaved = st->tapInterleaved;
          hostValid = st->hostTimeValid;
        }
        // May be null, for example when the aggregate's main uid is empty or unknown to the
        // server.
        auto device = st->server->device(main);
        bool ownInput = device && device->inputChannels > 0;
        AudioTimeStamp time = when;
        // Clears both the host time and its valid flag, as a device without a valid host time
        // would report.
        if (!hostValid) {
          time.hostTime = 0;
          time.flags &= ~kAudioTimeStampHostTimeValid;
        }
        // Passes the server's buffer on unchanged when there is not exactly one buffer, or when
        // the main device has no input and the tap's format is interleaved stereo, which is what
        // the server's single buffer already holds.
        if (in.size() != 1 || (!ownInput && channels == 2 && interleaved)) {
          block(in, time);
          return;
        }
        auto* lr = static_cast<const float*>(in[0].data);
        // The server's buffer is interleaved stereo float, so 3840 bytes hold 3840 / 8 = 480
        // frames.
        uint32_t frames = in[0].bytes / (2 * sizeof(float));
        std::vector<std::vector<float>> data;
        // The main device's own input is rendered from its source at the host time in seconds.
        // Each channel is written with stride `ch`, starting at offset `c`, into one interleaved
        // buffer.
        if (ownInput) {
          uint32_t ch = device->inputChannels;
          data.emplace_back(size_t(frames) * ch, 0.0f);
          for (uint32_t c = 0; c < ch; ++c)
            render(device->source, double(when.hostTime) / 1e9, device->rate, frames,
                   data.back().data() + c, ch);
        }
        // Index of the first tap buffer; any buffer before it is the main device's own input.
        size_t tapFirst = data.size();
        // Channel c takes the left side, or the right from the second on.
        if (interleaved) {
          data.emplace_back(size_t(frames) * channels, 0.0f);
          for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c)
              data.back()[size_t(f) * channels + c] = lr[2 * size_t(f) + std::min(c, 1u)];
        } else {
          // A non-interleaved tap gets one single-channel buffer per channel.
          for (uint32_t c = 0; c < channels; ++c) {
            data.emplace_back(frames, 0.0f);
            for (uint32_t f = 0; f < frames; ++f)
              data.back()[f] = lr[2 * size_t(f) + std::min(c, 1u)];
          }
        }
        std::vector<AudioBuffer> list;
        for (size_t i = 0; i < data.size(); ++i) {
          // Each buffer's channel count follows its origin: the main device's input channels, the
          // tap's channel count when interleaved, otherwise 1. The byte size comes from the float
          // count.
          uint32_t n = i < tapFirst ? device->inputChannels : (interleaved ? channels : 1);
          list.push_back(AudioBuffer{n, uint32_t(data[i].size() * sizeof(float)), data[i].data()});
        }
        // The sample storage in `data` lives only until this call returns.
        block(AudioBufferList(list), time);
      };
}

}  // namespace

// The client side starts before the engine is handed out, so the first `inputFormat` already shows
// the device's client rate.
AudioEnginePtr SimDevices::makeEngine() {
  auto e = std::make_shared<SimEngine>(*this, st_);
  e->startClientSide();
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    // The state keeps only weak references here, read back by `counts`.
    st_->engines.push_back(e);
  }
  return adopt(e);
}

// State

Queue& State::q() {
  // The queue is made on first use, once per state, under the state lock.
  std::lock_guard<std::mutex> lock(mu);
  if (!queue) queue = makeQueue("sim.io");
  return *queue;
}

// Returns nothing when the operation has no fault, its status is 0 or its count has run out. Only
// a positive count goes down, so a negative count fails every call. With times 2 the first two
// calls fail and the third passes.
std::optional<State::Fault> State::faultFor(SimOp op) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = faults.find(op);
  if (it == faults.end() || it->second.status == 0 || it->second.times == 0) return {};
  Fault f = it->second;
  if (it->second.times > 0) --it->second.times;
  return f;
}

namespace {

// Gives 0 when the lookup fails; the qualifier carries the uid or pid to translate.
AudioObjectId translate(DeviceServices& ds, uint32_t selector, const Qualifier& qualifier) {
  AudioObjectId id = 0;
  uint32_t size = sizeof id;
  PropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  if (ds.getPropertyData(kAudioObjectSystemObject, a, qualifier, size, &id) != 0) return 0;
  return id;
}

}  // namespace

// SimPlatform: what the test changes

SimPlatform::SimPlatform() {
  reset();
}
SimPlatform::~SimPlatform() = default;

void SimPlatform::reset() {
  // A fresh state replaces the faults, counters, mirrors and services of the previous test.
  auto st = std::make_shared<State>();
  // Uses the base class's process ids, those of the real process, to seed the simulated table.
  st->selfPid = int32_t(DeviceServices::currentProcessId());
  st->parents[st->selfPid] = DeviceServices::parentProcessId(st->selfPid);
  // Kept for good, and reachable: engines and deliveries of an earlier test
  // may still reach the device services they were made by.
  static auto* kept = new std::vector<std::unique_ptr<SimDevices>>;
  kept->push_back(std::make_unique<SimDevices>(st->server, st));
  // The server must be in the state before the services are made over it; the raw pointer stays
  // valid because `kept` is never emptied.
  st->devices = kept->back().get();
  state_ = st;
}

void SimPlatform::useDefaults() {
  // The default setup has a mono 440 Hz microphone, stereo speakers as defaults, and this process
  // under its host. The host plays 660 Hz, and an unrelated pid 90001 under pid 1 plays 1000 Hz.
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
  // Goes through the simulated services, so it returns the pid `reset` stored.
  int32_t self = currentProcessId();
  int32_t host = parentProcessId(self);
  addProcess(self, host);
  addProcess(host, 1, SimSource{660, 0.1, ""});
  addProcess(90001, 1, SimSource{1000, 0.1, ""});
}

SimServer& SimPlatform::server() {
  return *state_->server;
}

AudioObjectId SimPlatform::addDevice(const SimDevice& device) {
  auto st = state_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // The mirrors are updated before the server learns of the device, so the property hook and
    // client-rate lookup already see them when the device first appears.
    if (device.canBeDefault)
      st->notDefault.erase(device.uid);
    else
      st->notDefault.insert(device.uid);
    if (device.clientRate)
      st->clientRates[device.uid] = *device.clientRate;
    else
      st->clientRates.erase(device.uid);
  }
  st->server->addDevice(device);
  // Returns 0 when the services can't translate the new uid.
  return translate(*st->devices, kAudioHardwarePropertyTranslateUIDToDevice, device.uid);
}

void SimPlatform::unplug(const std::string& uid) {
  state_->server->unplug(uid);
}

void SimPlatform::setDefaultInput(const std::string& uid) {
  state_->server->setDefaultSource(uid);
}

void SimPlatform::setDefaultOutput(const std::string& uid) {
  state_->server->setDefaultSink(uid);
}

void SimPlatform::setRate(const std::string& uid, double rate) {
  state_->server->setRate(uid, rate);
}

// Only stores the rate; it takes effect at the next bind or the next engine made.
void SimPlatform::setClientRate(const std::string& uid, double rate) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->clientRates[uid] = rate;
}

void SimPlatform::setSkew(const std::string& uid, double ppm) {
  state_->server->setSkew(uid, ppm);
}

std::optional<AudioObjectId> SimPlatform::deviceId(const std::string& uid) const {
  AudioObjectId id = translate(*state_->devices, kAudioHardwarePropertyTranslateUIDToDevice, uid);
  if (id == 0) return std::nullopt;
  return id;
}

// A rate of 0 or below brings back following the asked rate, per `tapFormat`.
void SimPlatform::setTapRate(double rate) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->tapRateFixed = rate;
  }
  // Refreshes the services so taps report the new format.
  state_->devices->retake();
}

void SimPlatform::setTapFormat(uint32_t channels, bool interleaved) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Zero channels becomes one.
    state_->tapChannels = channels ? channels : 1;
    state_->tapInterleaved = interleaved;
  }
  state_->devices->retake();
}

void SimPlatform::setHostTimeValid(bool valid) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hostTimeValid = valid;
}

void SimPlatform::setIoFrames(uint32_t frames) {
  state_->server->setTapFrames(frames);
}

AudioObjectId SimPlatform::addProcess(int32_t pid, int32_t parent, const SimSource& plays) {
  auto st = state_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->parents[pid] = parent;
  }
  st->server->addPlayer(pid, plays);
  // Returns the process object id, or 0 when the pid can't be translated.
  return translate(*st->devices, kAudioHardwarePropertyTranslatePIDToProcessObject, pid);
}

void SimPlatform::setSelf(int32_t pid, int32_t hostPid) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->selfPid = pid;
    state_->parents[pid] = hostPid;
  }
  state_->devices->retake();
}

void SimPlatform::stopEngines() {
  // Ends every server stream with this message; the engines then see their stream end.
  state_->server->endStreams("the server dropped the stream");
}

void SimPlatform::fail(SimOp op, Status status, int times, const std::string& error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces any earlier fault for the same operation.
  state_->faults[op] = State::Fault{status, times, error};
}

SimPlatform::Counts SimPlatform::counts() const {
  auto& st = *state_;
  // Read before taking the state lock.
  size_t listeners = st.devices->model().listenerCount();
  std::vector<std::shared_ptr<AudioEngine>> engines;
  Counts c;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    c = st.counters;
    c.taps = int(st.taps.size());
    c.aggregates = int(st.aggregates.size());
    for (auto& [id, a] : st.aggregates) {
      c.ioProcs += int(a.procs.size());
      // An aggregate counts as one running device when any of its IO procs runs, however many run.
      for (auto& [proc, running] : a.procs)
        if (running) {
          ++c.runningDevices;
          break;
        }
    }
    for (auto& w : st.engines)
      if (auto e = w.lock()) engines.push_back(std::move(e));
    c.observers = int(st.observers.size());
  }
  c.engines = int(engines.size());
  // `isRunning` takes each engine's own lock, so it is asked after the state lock is released.
  for (auto& e : engines)
    if (e->isRunning()) ++c.runningEngines;
  c.listeners = int(listeners);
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

// SimPlatform: the device services, through the hook

Status SimPlatform::getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                        uint32_t& size) {
  return state_->devices->getPropertyDataSize(object, address, size);
}

Status SimPlatform::getPropertyData(AudioObjectId object, const PropertyAddress& address,
                                    const Qualifier& qualifier, uint32_t& size, void* data) {
  auto st = state_;
  auto& ds = *st->devices;
  ds.conn();
  auto kind = ds.model().kindOf(object);
  using Kind = DeviceModel::Kind;
  // The rate-read fault hits only devices and aggregates, and the tap-format fault only taps;
  // other objects and selectors are never failed here.
  if (address.selector == kAudioDevicePropertyNominalSampleRate &&
      (kind == Kind::device || kind == Kind::aggregate))
    if (auto f = st->faultFor(SimOp::rateRead)) return f->status;
  if (address.selector == kAudioTapPropertyFormat && kind == Kind::tap)
    if (auto f = st->faultFor(SimOp::tapFormat)) return f->status;
  Status s = ds.getPropertyData(object, address, qualifier, size, data);
  // After a successful read, a device the test marked as not default-capable reports 0,
  // overwriting the first four bytes of what the services wrote.
  if (s == 0 && address.selector == kAudioDevicePropertyDeviceCanBeDefaultDevice &&
      kind == Kind::device && size >= sizeof(uint32_t)) {
    std::string uid = ds.uidOf(object);
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->notDefault.count(uid)) {
      uint32_t no = 0;
      std::memcpy(data, &no, sizeof no);
    }
  }
  return s;
}

Status SimPlatform::getPropertyText(AudioObjectId object, const PropertyAddress& address,
                                    std::optional<std::string>& text) {
  return state_->devices->getPropertyText(object, address, text);
}

Status SimPlatform::addPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                        Queue& queue, ListenerPtr listener) {
  return state_->devices->addPropertyListener(object, address, queue, std::move(listener));
}

Status SimPlatform::removePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                           Queue& queue, const ListenerPtr& listener) {
  return state_->devices->removePropertyListener(object, address, queue, listener);
}

Status SimPlatform::createProcessTap(const TapDescription& description, AudioObjectId& tap) {
  auto st = state_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // The description is recorded before the fault check, so a test sees what was asked even when
    // the call fails.
    st->lastTap = description;
  }
  if (auto f = st->faultFor(SimOp::tap)) return f->status;
  Status s = st->devices->createProcessTap(description, tap);
  if (s != 0) return s;
  std::lock_guard<std::mutex> lock(st->mu);
  st->taps.insert(tap);
  ++st->counters.tapsCreated;
  return 0;
}

Status SimPlatform::destroyProcessTap(AudioObjectId tap) {
  auto st = state_;
  // The mirror drops the tap only when the services destroyed it.
  Status s = st->devices->destroyProcessTap(tap);
  std::lock_guard<std::mutex> lock(st->mu);
  if (s == 0) st->taps.erase(tap);
  return s;
}

Status SimPlatform::createAggregateDevice(const Dictionary& description, AudioObjectId& device) {
  auto st = state_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->lastAggregate = description;
  }
  if (auto f = st->faultFor(SimOp::aggregate)) return f->status;
  Status s = st->devices->createAggregateDevice(description, device);
  if (s != 0) return s;
  std::lock_guard<std::mutex> lock(st->mu);
  // The main subdevice's uid is kept for `asCoreAudio`; with no such key it is empty.
  st->aggregates[device].main = description.value(kAudioAggregateDeviceMainSubDeviceKey, "");
  ++st->counters.aggregatesCreated;
  return 0;
}

Status SimPlatform::destroyAggregateDevice(AudioObjectId device) {
  auto st = state_;
  Status s = st->devices->destroyAggregateDevice(device);
  std::lock_guard<std::mutex> lock(st->mu);
  if (s == 0) st->aggregates.erase(device);
  return s;
}

Status SimPlatform::createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) {
  auto st = state_;
  if (auto f = st->faultFor(SimOp::ioProc)) return f->status;
  std::string main;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // The main uid is taken now; a device not recorded as an aggregate gets an empty one.
    if (auto it = st->aggregates.find(device); it != st->aggregates.end()) main = it->second.main;
  }
  Status s = st->devices->createIOProc(device, asCoreAudio(st, main, std::move(block)), proc);
  std::lock_guard<std::mutex> lock(st->mu);
  // A new proc is recorded as not running, creating an entry for the device if it has none.
  if (s == 0) st->aggregates[device].procs[proc] = false;
  return s;
}

Status SimPlatform::deviceStart(AudioObjectId device, IOProcId proc) {
  auto st = state_;
  if (auto f = st->faultFor(SimOp::deviceStart)) return f->status;
  Status s = st->devices->deviceStart(device, proc);
  std::lock_guard<std::mutex> lock(st->mu);
  // Only a successful start marks the proc running.
  if (s == 0) st->aggregates[device].procs[proc] = true;
  return s;
}

Status SimPlatform::deviceStop(AudioObjectId device, IOProcId proc) {
  auto st = state_;
  Status s = st->devices->deviceStop(device, proc);
  std::lock_guard<std::mutex> lock(st->mu);
  if (s == 0) st->aggregates[device].procs[proc] = false;
  return s;
}

Status SimPlatform::destroyIOProc(AudioObjectId device, IOProcId proc) {
  auto st = state_;
  Status s = st->devices->destroyIOProc(device, proc);
  std::lock_guard<std::mutex> lock(st->mu);
  // The proc is erased only when the device has an entry; none is created here.
  if (s == 0)
    if (auto it = st->aggregates.find(device); it != st->aggregates.end())
      it->second.procs.erase(proc);
  return s;
}

AudioEnginePtr SimPlatform::makeEngine() {
  return state_->devices->makeEngine();
}

uint64_t SimPlatform::observeEngineConfigurationChange(EngineObserver observer) {
  auto st = state_;
  uint64_t token = st->devices->observeEngineConfigurationChange(std::move(observer));
  std::lock_guard<std::mutex> lock(st->mu);
  // Tokens are mirrored only so `counts` can report the observers.
  st->observers.insert(token);
  return token;
}

void SimPlatform::removeEngineObserver(uint64_t token) {
  auto st = state_;
  st->devices->removeEngineObserver(token);
  std::lock_guard<std::mutex> lock(st->mu);
  st->observers.erase(token);
}

int32_t SimPlatform::currentProcessId() {
  return state_->devices->currentProcessId();
}

int32_t SimPlatform::parentProcessId(int32_t pid) {
  return state_->devices->parentProcessId(pid);
}

SimPlatform& sim() {
  // Made once, on first call. `TAVLO_SIM_MIC_AUTH` is taken only for 0 to 3, and any other value
  // is ignored. `TAVLO_SIM_MIC_ANSWER` is false only for "no". A scenario file replaces the
  // defaults; when it fails to load, the error is logged and the platform is returned without
  // defaults.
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
  // Every caller of the device services gets the simulated platform.
  return sim();
}

}  // namespace tavlo
