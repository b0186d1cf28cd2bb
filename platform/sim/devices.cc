// The simulated devices and processes, and the device services over them:
// the objects and their properties are the shared device model's, fed a view
// after every change; taps, aggregate devices and engines make sound from
// the simulated sources (platform/sim/engine.cc).
#include <cstdlib>
#include <cstring>

#include "platform/sim/engine.h"
#include "platform/sim/scenario.h"

namespace tavlo {

using State = SimPlatform::State;

// State

Queue& State::q() {
  if (!queue) queue = makeQueue("sim.io");
  return *queue;
}

std::optional<State::Fault> State::faultFor(SimOp op) {
  auto it = faults.find(op);
  if (it == faults.end() || it->second.status == 0 || it->second.times == 0) return {};
  Fault f = it->second;
  if (it->second.times > 0) --it->second.times;
  return f;
}

State::Device* State::device(AudioObjectId id) {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : &it->second;
}

State::Device* State::deviceByUid(const std::string& uid) {
  for (auto& [id, d] : devices)
    if (d.spec.uid == uid) return &d;
  return nullptr;
}

double State::tapRate() {
  if (tapRateFixed > 0) return tapRateFixed;
  if (auto* d = device(defaultOutput)) return d->spec.rate;
  return 48000;
}

AudioFormat State::tapFormat() {
  return AudioFormat{tapRate(), tapChannels, tapInterleaved};
}

void State::show(Effects& fx) {
  SystemView v;
  for (auto& [id, d] : devices) {
    DeviceView dv{
        d.spec.uid,          d.spec.uid, std::nullopt, d.spec.inputChannels, d.spec.outputChannels,
        d.spec.canBeDefault, d.spec.rate};
    if (d.spec.hasName) dv.name = d.spec.name;
    v.devices.push_back(std::move(dv));
  }
  for (auto& [id, p] : processes) v.processes.push_back(p.pid);
  if (auto* d = device(defaultInput)) v.defaultInput = d->spec.uid;
  if (auto* d = device(defaultOutput)) v.defaultOutput = d->spec.uid;
  fx.notices += model.update(v).notices;
  follow(fx);
}

void State::follow(Effects& fx) {
  AudioFormat format = tapFormat();
  for (AudioObjectId id : taps) fx.notices += model.setTapFormat(id, format);
  for (auto& [id, a] : aggregates) {
    auto* d = deviceByUid(a.masterUid);
    if (!d) {
      a.dead = true;
      continue;
    }
    if (a.dead) continue;
    a.rate = d->spec.rate;
    fx.notices += model.setAggregateRate(id, a.rate);
  }
}

void State::settleDefaults() {
  if (defaultInput && !device(defaultInput)) {
    defaultInput = 0;
    for (auto& [id, d] : devices)
      if (d.spec.inputChannels > 0 && d.spec.canBeDefault) {
        defaultInput = id;
        break;
      }
  }
  if (defaultOutput && !device(defaultOutput)) {
    defaultOutput = 0;
    for (auto& [id, d] : devices)
      if (d.spec.outputChannels > 0) {
        defaultOutput = id;
        break;
      }
  }
}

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
  fx.notices.post();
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

// SimPlatform: what the test changes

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
    // The same UID plugged in again is a new device.
    if (auto* old = st.deviceByUid(device.uid)) st.devices.erase(old->id);
    st.model.forgetDevice(device.uid);
    id = st.model.deviceId(device.uid);
    st.devices[id] = State::Device{id, device};
    st.show(fx);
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
    st.model.forgetDevice(uid);
    st.settleDefaults();
    st.show(fx);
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
    st.show(fx);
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
    st.show(fx);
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
    st.changeEngines(fx, [&](SimEngine& e) { return e.inUseIdLocked() == id; });
    st.show(fx);
  }
  st.run(fx);
}

void SimPlatform::setClientRate(const std::string& uid, double rate) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (auto* d = state_->deviceByUid(uid)) d->spec.clientRate = rate;
}

void SimPlatform::setSkew(const std::string& uid, double ppm) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (auto* d = state_->deviceByUid(uid)) d->spec.skewPpm = ppm;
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
  auto& st = *state_;
  State::Effects fx;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.tapChannels = channels ? channels : 1;
    st.tapInterleaved = interleaved;
    st.follow(fx);
  }
  st.run(fx);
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
  auto& st = *state_;
  State::Effects fx;
  AudioObjectId id;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    std::erase_if(st.processes, [pid](auto& entry) { return entry.second.pid == pid; });
    st.model.forgetProcess(pid);
    id = st.model.processId(pid);
    st.processes[id] = State::Process{pid, parent, plays};
    st.parents[pid] = parent;
    st.show(fx);
  }
  st.run(fx);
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
  c.listeners = int(st.model.listenerCount());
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

// SimPlatform: the device services

Status SimPlatform::getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                        uint32_t& size) {
  return state_->model.getPropertyDataSize(object, address, size);
}

Status SimPlatform::getPropertyData(AudioObjectId object, const PropertyAddress& address,
                                    const Qualifier& qualifier, uint32_t& size, void* data) {
  auto& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    auto kind = st.model.kindOf(object);
    bool hasRate = (kind == DeviceModel::Kind::device && st.device(object)) ||
                   kind == DeviceModel::Kind::aggregate;
    if (address.selector == kAudioDevicePropertyNominalSampleRate && hasRate)
      if (auto f = st.faultFor(SimOp::rateRead)) return f->status;
    if (address.selector == kAudioTapPropertyFormat && kind == DeviceModel::Kind::tap)
      if (auto f = st.faultFor(SimOp::tapFormat)) return f->status;
  }
  return st.model.getPropertyData(object, address, qualifier, size, data);
}

Status SimPlatform::getPropertyText(AudioObjectId object, const PropertyAddress& address,
                                    std::optional<std::string>& text) {
  return state_->model.getPropertyText(object, address, text);
}

Status SimPlatform::addPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                        Queue& queue, ListenerPtr listener) {
  return state_->model.addPropertyListener(object, address, queue, std::move(listener));
}

Status SimPlatform::removePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                           Queue& queue, const ListenerPtr& listener) {
  return state_->model.removePropertyListener(object, address, queue, listener);
}

Status SimPlatform::createProcessTap(const TapDescription& description, AudioObjectId& tap) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  st.lastTap = description;
  if (auto f = st.faultFor(SimOp::tap)) return f->status;
  tap = st.model.addTap(description, st.tapFormat());
  st.taps.insert(tap);
  ++st.counters.tapsCreated;
  return 0;
}

Status SimPlatform::destroyProcessTap(AudioObjectId tap) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (!st.taps.erase(tap)) return kBadObject;
  st.model.removeTap(tap);
  return 0;
}

Status SimPlatform::createAggregateDevice(const Dictionary& description, AudioObjectId& device) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  st.lastAggregate = description;
  if (auto f = st.faultFor(SimOp::aggregate)) return f->status;
  State::Aggregate a;
  try {
    a.masterUid = description.at(kAudioAggregateDeviceMainSubDeviceKey).get<std::string>();
    a.tapUuid = description.at(kAudioAggregateDeviceTapListKey)
                    .at(0)
                    .at(kAudioSubTapUIDKey)
                    .get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return kInvalidValue;
  }
  auto* d = st.deviceByUid(a.masterUid);
  if (!d) return kBadDevice;
  a.rate = d->spec.rate;
  device = st.model.addAggregate(description, a.rate);
  st.aggregates[device] = std::move(a);
  ++st.counters.aggregatesCreated;
  return 0;
}

Status SimPlatform::destroyAggregateDevice(AudioObjectId device) {
  std::lock_guard<std::recursive_mutex> io(state_->io);
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (!st.aggregates.erase(device)) return kBadObject;
  st.model.removeAggregate(device);
  return 0;
}

Status SimPlatform::createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (auto f = st.faultFor(SimOp::ioProc)) return f->status;
  auto it = st.aggregates.find(device);
  if (it == st.aggregates.end()) return kBadObject;
  proc = st.nextProc++;
  it->second.procs[proc] = State::Proc{std::move(block), false, 0};
  return 0;
}

Status SimPlatform::deviceStart(AudioObjectId device, IOProcId proc) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& st = *state_;
  if (auto f = st.faultFor(SimOp::deviceStart)) return f->status;
  auto it = st.aggregates.find(device);
  if (it == st.aggregates.end()) return kBadObject;
  auto p = it->second.procs.find(proc);
  if (p == it->second.procs.end()) return kBadObject;
  if (it->second.dead) return kBadDevice;
  if (p->second.running) return 0;
  p->second.running = true;
  uint64_t chain = ++p->second.chain;
  double rate = it->second.rate;
  scheduleIo(state_, device, proc, chain, executor().now(), 0, rate,
             paceOf(st, it->second.masterUid, rate), st.ioFrames);
  return 0;
}

Status SimPlatform::deviceStop(AudioObjectId device, IOProcId proc) {
  std::lock_guard<std::recursive_mutex> io(state_->io);
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->aggregates.find(device);
  if (it == state_->aggregates.end()) return kBadObject;
  auto p = it->second.procs.find(proc);
  if (p == it->second.procs.end()) return kBadObject;
  p->second.running = false;
  ++p->second.chain;
  return 0;
}

Status SimPlatform::destroyIOProc(AudioObjectId device, IOProcId proc) {
  std::lock_guard<std::recursive_mutex> io(state_->io);
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->aggregates.find(device);
  if (it == state_->aggregates.end()) return kBadObject;
  return it->second.procs.erase(proc) ? 0 : kBadObject;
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
