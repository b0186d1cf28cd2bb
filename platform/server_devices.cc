/*
 * Builds device services on a sound-server connection. `conn()` fetches the connection on each
 * call and hooks a connection it has not seen before, and `onServerChange` rebuilds the model from
 * each snapshot. Process taps and aggregate devices are only records in `taps_` and `aggregates_`
 * until `deviceStart` opens a live server tap. Its buffers reach `deliver()`, which mixes them
 * down to stereo for the running IOProcs. When the server is lost, a retry thread looks for it
 * again with doubling waits. `mu_` guards the model and those maps, while server calls that wait,
 * listener notices and the closing of taps run outside it.
 */
#include "platform/server_devices.h"

#include "platform/server_engine.h"

namespace tavlo {
namespace {

using server::Snapshot;

// Keys of the model's devices: a sink and a source may share a name.
std::string sinkKey(const std::string& name) {
  // For example, a sink and a source both named "x" become "o:x" and "i:x".
  return "o:" + name;
}
std::string sourceKey(const std::string& name) {
  return "i:" + name;
}

// A device without a description has no name.
std::optional<std::string> nameOf(const server::Device& d) {
  if (d.description.empty()) return std::nullopt;
  return d.description;
}

// The model's view of the server: sources before sinks, so that a UID
// names the microphone when a sink shares it.
SystemView viewOf(const Snapshot& snap, int32_t self) {
  SystemView v;
  // Monitors are left out as inputs. Sources fill the first channel count and sinks the second,
  // with the other left at zero.
  for (auto& d : snap.sources)
    if (!d.monitor)
      v.devices.push_back(
          DeviceView{sourceKey(d.name), d.name, nameOf(d), d.channels, 0, true, d.rate});
  for (auto& d : snap.sinks)
    v.devices.push_back(
        DeviceView{sinkKey(d.name), d.name, nameOf(d), 0, d.channels, true, d.rate});
  // Our own process is always listed, even when it plays nothing. Unknown pids (0) are dropped,
  // and a process playing three streams appears once.
  std::set<int32_t> pids{self};
  for (auto& p : snap.players)
    if (p.pid > 0) pids.insert(p.pid);
  v.processes.assign(pids.begin(), pids.end());
  // PipeWire names a missing default "@DEFAULT_SINK@": no such sink.
  if (snap.sinkNamed(snap.defaultSink)) v.defaultOutput = sinkKey(snap.defaultSink);
  // A monitor is no microphone, even when the server falls back to one.
  if (auto* d = snap.sourceNamed(snap.defaultSource); d && !d->monitor)
    v.defaultInput = sourceKey(snap.defaultSource);
  return v;
}

// Linear scan that returns the first match. The pointer is into the snapshot's vector, so it is
// valid only while that snapshot lives.
const server::Device* named(const std::vector<server::Device>& devices, const std::string& name) {
  for (auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

}  // namespace

namespace server {
const Device* Snapshot::sinkNamed(const std::string& name) const {
  return named(sinks, name);
}
const Device* Snapshot::sourceNamed(const std::string& name) const {
  return named(sources, name);
}
}  // namespace server

// Gives each channel a (left, right) weight, then divides each side by its total so a side is the
// average of the channels feeding it. For example, FL FR FC LFE RL RR give left weights
// 1,0,1,0,1,0, and with a total of 3 each becomes 1/3, so the centre adds 1/3 to both sides.
std::vector<std::pair<float, float>> stereoWeights(uint32_t channels,
                                                   const std::vector<server::Position>& positions) {
  using server::Position;
  std::vector<std::pair<float, float>> w(channels, {1.0f, 1.0f});
  for (uint32_t c = 0; c < channels; ++c) {
    Position p = c < positions.size() ? positions[c] : Position::unknown;
    // An unpositioned channel is placed by index: a lone channel feeds both sides, channel 0 is
    // left, channel 1 is right, and the rest feed both. With no positions, stereo therefore maps
    // straight through.
    if (p == Position::unknown)
      w[c] = channels == 1 ? std::pair{1.0f, 1.0f}
             : c == 0      ? std::pair{1.0f, 0.0f}
             : c == 1      ? std::pair{0.0f, 1.0f}
                           : std::pair{1.0f, 1.0f};
    else if (p == Position::left)
      w[c] = {1.0f, 0.0f};
    else if (p == Position::right)
      w[c] = {0.0f, 1.0f};
    else if (p == Position::lfe)
      w[c] = {0.0f, 0.0f};
  }
  float sl = 0, sr = 0;
  for (auto& [l, r] : w) {
    sl += l;
    sr += r;
  }
  // A side that no channel feeds (for example, only LFE) has a total of 0, so its weights become 0
  // instead of dividing by zero.
  for (auto& [l, r] : w) {
    l = sl > 0 ? l / sl : 0;
    r = sr > 0 ? r / sr : 0;
  }
  return w;
}

DeviceServices& makeServerDevices(server::ConnectionSource source) {
  return *new ServerDevices(std::move(source));
}

// The retry thread is taken out under the lock but joined after it is released. The thread needs
// `mu_` to wake up and leave, so joining while holding the lock would never return.
ServerDevices::~ServerDevices() {
  std::thread retry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    retry = std::move(retry_);
  }
  retryCv_.notify_all();
  if (retry.joinable()) retry.join();
}

void ServerDevices::reconnect() {
  std::lock_guard<std::mutex> lock(mu_);
  // At most one retry thread runs at a time, and none is started once closing.
  if (retrying_ || closing_) return;
  retrying_ = true;
  // One that ended has only to return: it cleared retrying_ last.
  if (retry_.joinable()) retry_.join();
  retry_ = std::thread([this] {
    // Waits, then doubles the wait each round up to `kRetryMostSeconds`. The wait releases `mu_`
    // and ends early only when `closing_` is set.
    double wait = kRetryFirstSeconds;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      retryCv_.wait_for(lock, std::chrono::duration<double>(wait), [this] { return closing_; });
      if (closing_) break;
      wait = std::min(wait * 2, kRetryMostSeconds);
      // `conn()` takes `mu_` itself. If it finds nothing, its `reconnect()` returns at once
      // because `retrying_` is still set. If it finds a new connection, it hooks it and reloads
      // the model.
      lock.unlock();
      auto c = conn();
      bool back = c && c->snapshot().connected;
      lock.lock();
      if (back) break;
    }
    // Cleared under the lock as the thread's last step, which is what lets `reconnect()` join it
    // without waiting.
    retrying_ = false;
  });
}

std::shared_ptr<server::Connection> ServerDevices::conn() {
  // An empty source counts as no server.
  auto c = source_ ? source_() : nullptr;
  if (!c) {
    // Only a server once seen is looked for: without one, the device calls
    // fail as they always did.
    bool seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen = hooked_ != nullptr;
    }
    if (seen) reconnect();
    return nullptr;
  }
  bool fresh = false;
  std::shared_ptr<server::Connection> lost;  // closed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection made after the server came back is a different object, so it is hooked once:
    // its listener is registered and the model is loaded right away.
    if (hooked_ != c) {
      lost = std::move(hooked_);
      hooked_ = c;
      fresh = true;
    }
  }
  if (fresh) {
    c->onChange([this] { onServerChange(); });
    onServerChange();
  }
  return c;
}

double ServerDevices::tapRateOf(const TapObject& tap, const Snapshot& snap) const {
  // A tap with no sink of its own follows the default sink. The result is 0 when that sink is
  // absent, and callers read 0 as "no rate known".
  const server::Device* sink = snap.sinkNamed(tap.sink.empty() ? snap.defaultSink : tap.sink);
  return sink ? sink->rate : 0;
}

void ServerDevices::onServerChange() {
  std::shared_ptr<server::Connection> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = hooked_;
  }
  // Nothing has been hooked yet, so there is no model to update.
  if (!c) return;
  Snapshot snap = c->snapshot();
  // Lost: the mirror is empty, and listeners learn that everything went;
  // the server is looked for until it answers again.
  if (!snap.connected) reconnect();
  int32_t self = currentProcessId();
  Notices notices;
  std::vector<std::shared_ptr<ServerEngine>> engines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // `update` diffs the new view against the model. The notices, the default-input flag and the
    // list of rerated devices used below all come from it.
    ModelChanges changes = model_.update(viewOf(snap, self));
    notices += std::move(changes.notices);
    for (auto& [id, agg] : aggregates_) {
      const server::Device* sink = snap.sinkNamed(agg.sink);
      // An aggregate whose sink has gone gets no rate instead of a stale one.
      notices += model_.setAggregateRate(id, sink ? std::optional(sink->rate) : std::nullopt);
    }
    for (auto& [id, tap] : taps_) {
      double rate = tapRateOf(tap, snap);
      // When the tap's sink is unknown, the rate is 0 and the tap keeps its last format.
      if (rate > 0) notices += model_.setTapFormat(id, tapFormat(rate));
    }
    // Engines whose input went away, changed rate, or followed a default
    // that moved.
    std::erase_if(engines_, [](const std::weak_ptr<ServerEngine>& w) { return w.expired(); });
    for (auto& w : engines_) {
      auto e = w.lock();
      AudioObjectId device = e->recording();
      // An engine recording nothing (device 0) has nothing to reconfigure.
      if (device == 0) continue;
      bool gone = !model_.device(device);
      bool moved = e->followsDefault() && changes.defaultInput;
      auto& rr = changes.rerated;
      bool rerated = std::find(rr.begin(), rr.end(), device) != rr.end();
      if (gone || moved || rerated) engines.push_back(e);
    }
  }
  // Notices are posted and engines told only after `mu_` is released. `mu_` is not recursive, so a
  // listener that calls back into these services would otherwise block forever.
  notices.post();
  for (auto& e : engines) e->configurationChanged();
}

Status ServerDevices::getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                          uint32_t& size) {
  // The size is zeroed first, so a failure leaves 0 behind.
  size = 0;
  // `conn()` comes first: without a server the call fails with `kNotRunning`, and a newly found
  // connection is hooked so the model is filled before it is read.
  if (!conn()) return kNotRunning;
  return model_.getPropertyDataSize(object, address, size);
}

Status ServerDevices::getPropertyData(AudioObjectId object, const PropertyAddress& address,
                                      const Qualifier& qualifier, uint32_t& size, void* data) {
  if (!conn()) return kNotRunning;
  return model_.getPropertyData(object, address, qualifier, size, data);
}

Status ServerDevices::getPropertyText(AudioObjectId object, const PropertyAddress& address,
                                      std::optional<std::string>& text) {
  text.reset();
  if (!conn()) return kNotRunning;
  return model_.getPropertyText(object, address, text);
}

Status ServerDevices::addPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                          Queue& queue, ListenerPtr listener) {
  // The result is ignored. The listener is added even with no server, and a server already running
  // gets hooked so its changes reach the listener.
  conn();  // events flow from here on
  return model_.addPropertyListener(object, address, queue, std::move(listener));
}

Status ServerDevices::removePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                             Queue& queue, const ListenerPtr& listener) {
  return model_.removePropertyListener(object, address, queue, listener);
}

Status ServerDevices::createProcessTap(const TapDescription& description, AudioObjectId& tap) {
  auto c = conn();
  if (!c) return kNotRunning;
  Snapshot snap = c->snapshot();
  int32_t self = currentProcessId();
  std::lock_guard<std::mutex> lock(mu_);
  TapObject t;
  for (AudioObjectId id : description.excludedProcesses) {
    // Ids the model does not know as processes are skipped.
    auto pid = model_.pidOf(id);
    if (!pid) continue;
    t.excludedPids.insert(*pid);
    // Leaving out this program leaves out its host's family, also members
    // that start playing after the tap was made.
    if (*pid == self) t.host = parentProcessId(self);
  }
  // A stereo mixdown at the sink's rate; 48 kHz until there is a sink.
  double rate = tapRateOf(t, snap);
  // `t.sink` is still empty here, so the rate is the default sink's. For example, a 44100 Hz
  // default gives a 44100 format, and no default sink gives 48000.
  tap = model_.addTap(description, tapFormat(rate > 0 ? rate : 48000));
  taps_[tap] = std::move(t);
  return 0;
}

Status ServerDevices::destroyProcessTap(AudioObjectId tap) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!model_.removeTap(tap)) return kBadObject;
  // Only the tap record goes. An aggregate that names this tap keeps the id, and `deviceStart`
  // then finds no record and leaves nothing out.
  taps_.erase(tap);
  return 0;
}

Status ServerDevices::createAggregateDevice(const Dictionary& description, AudioObjectId& device) {
  std::string main, tapUuid;
  // A missing key, a wrong type or an empty tap list all throw a json exception and end as
  // `kInvalidValue`.
  try {
    main = description.at(kAudioAggregateDeviceMainSubDeviceKey).get<std::string>();
    tapUuid = description.at(kAudioAggregateDeviceTapListKey)
                  .at(0)
                  .at(kAudioSubTapUIDKey)
                  .get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return kInvalidValue;
  }
  auto c = conn();
  if (!c) return kNotRunning;
  Snapshot snap = c->snapshot();
  const server::Device* sink = snap.sinkNamed(main);
  if (!sink) return kBadDevice;
  std::lock_guard<std::mutex> lock(mu_);
  AudioObjectId tap = model_.tapWithUuid(tapUuid);
  // The tap must be one made by `createProcessTap` that still exists.
  if (tap == 0 || !taps_.count(tap)) return kBadObject;
  // From now on, the tap's rate follows this sink instead of the default sink.
  taps_[tap].sink = main;
  // Quietly: the tap takes its sink's rate as it is made.
  (void)model_.setTapFormat(tap, tapFormat(sink->rate));
  AggregateObject agg;
  agg.sink = main;
  agg.tap = tap;
  // The weights are computed once, from the sink's channels and positions at this moment.
  agg.weights = stereoWeights(sink->channels, sink->positions);
  device = model_.addAggregate(description, sink->rate);
  aggregates_[device] = std::move(agg);
  return 0;
}

Status ServerDevices::destroyAggregateDevice(AudioObjectId device) {
  std::unique_ptr<server::Tap> dead;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObject;
  // Any live tap is closed after the lock is released. The tap's own sink is cleared, so it
  // follows the default sink again.
  dead = std::move(it->second.live);
  if (auto t = taps_.find(it->second.tap); t != taps_.end()) t->second.sink.clear();
  aggregates_.erase(it);
  model_.removeAggregate(device);
  return 0;
}

Status ServerDevices::createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObject;
  // Ids come from an increasing counter and are not reused by this object.
  proc = nextProc_++;
  it->second.procs[proc] = std::make_shared<IOBlock>(std::move(block));
  return 0;
}

// Runs on the backend's thread from the live tap's buffer callback.
void ServerDevices::deliver(AudioObjectId device, const float* data, uint32_t frames,
                            uint32_t channels, int64_t heardNs) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  // Buffers that arrive while no proc is running are dropped, and `sampleTime` does not advance
  // for them.
  if (it == aggregates_.end() || it->second.running.empty()) return;
  AggregateObject& agg = it->second;
  stereo_.assign(size_t(frames) * 2, 0.0f);
  for (uint32_t f = 0; f < frames; ++f) {
    float l = 0, r = 0;
    // Input channels beyond the weights are ignored. For example, with stereo weights (1,0),(0,1),
    // channel 0 is copied to left and channel 1 to right.
    for (uint32_t c = 0; c < channels && c < agg.weights.size(); ++c) {
      float v = data[size_t(f) * channels + c];
      l += v * agg.weights[c].first;
      r += v * agg.weights[c].second;
    }
    stereo_[2 * size_t(f)] = l;
    stereo_[2 * size_t(f) + 1] = r;
  }
  // Two interleaved channels, with the size in bytes. For example, 480 frames give 480 × 2 × 4 =
  // 3840.
  AudioBuffer buffer{2, uint32_t(stereo_.size() * sizeof(float)), stereo_.data()};
  AudioTimeStamp when;
  // `sampleTime` counts the frames delivered since the aggregate was made and carries on across
  // stop and start. For example, calls of 480 frames are stamped 0, 480, 960 and so on.
  when.sampleTime = agg.sampleTime;
  // The host time is the monotonic nanosecond time at which the first frame was heard.
  when.hostTime = uint64_t(heardNs);
  when.rateScalar = 1;
  when.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  agg.sampleTime += frames;
  // Called with our lock held, so a stopped proc is never called again.
  for (IOProcId id : agg.running)
    if (auto p = agg.procs.find(id); p != agg.procs.end())
      (*p->second)(AudioBufferList(&buffer, 1), when);
}

Status ServerDevices::deviceStart(AudioObjectId device, IOProcId proc) {
  auto c = conn();
  if (!c) return kNotRunning;
  std::string sink;
  std::set<int32_t> excluded;
  int32_t host = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || !it->second.procs.count(proc)) return kBadObject;
    // A live tap is shared: a second proc only joins the running set.
    if (it->second.live) {
      it->second.running.insert(proc);
      return 0;
    }
    // The sink and exclusions are copied under the lock, because `c->tap()` waits and must run
    // without `mu_`.
    sink = it->second.sink;
    if (auto t = taps_.find(it->second.tap); t != taps_.end()) {
      excluded = t->second.excludedPids;
      host = t->second.host;
    }
  }
  auto leftOut = [this, excluded, host](int32_t pid) {
    if (excluded.count(pid)) return true;
    // Besides the excluded pids, this leaves out the host and its direct children. For example,
    // with host 500, pid 500 and any pid whose parent is 500 are left out, but a grandchild is
    // not. A host of 0 or 1 is never used.
    return host > 1 && (pid == host || parentProcessId(pid) == host);
  };
  std::string why;
  auto live = c->tap(
      sink, leftOut,
      [this, device](const float* data, uint32_t frames, uint32_t channels, double,
                     int64_t heardNs) { deliver(device, data, frames, channels, heardNs); },
      [] {}, &why);
  // The reason in `why` is not passed on.
  if (!live) return kBadDevice;
  std::unique_ptr<server::Tap> extra;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  // The aggregate or the proc may have been destroyed while the tap was opening. In that case the
  // new tap is closed after the lock is released.
  if (it == aggregates_.end() || !it->second.procs.count(proc)) {
    extra = std::move(live);
    return kBadObject;
  }
  if (it->second.live)
    extra = std::move(live);  // another start won the race
  else
    it->second.live = std::move(live);
  it->second.running.insert(proc);
  return 0;
}

Status ServerDevices::deviceStop(AudioObjectId device, IOProcId proc) {
  std::unique_ptr<server::Tap> dead;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end() || !it->second.procs.count(proc)) return kBadObject;
  it->second.running.erase(proc);
  // When the last running proc stops, the live tap is closed once the lock is released.
  if (it->second.running.empty()) dead = std::move(it->second.live);
  return 0;
}

Status ServerDevices::destroyIOProc(AudioObjectId device, IOProcId proc) {
  std::unique_ptr<server::Tap> dead;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObject;
  it->second.running.erase(proc);
  if (it->second.running.empty()) dead = std::move(it->second.live);
  // The proc is taken out of the running set first, so a proc destroyed while running no longer
  // receives buffers.
  return it->second.procs.erase(proc) ? 0 : kBadObject;
}

AudioEnginePtr ServerDevices::makeEngine() {
  return adopt(std::make_shared<ServerEngine>(*this));
}

AudioEnginePtr ServerDevices::adopt(std::shared_ptr<ServerEngine> e) {
  std::lock_guard<std::mutex> lock(mu_);
  // The engine is held weakly. `onServerChange` tells it about configuration changes and prunes it
  // once it is gone.
  engines_.push_back(e);
  return e;
}

uint64_t ServerDevices::observeEngineConfigurationChange(EngineObserver observer) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t token = nextObserver_++;
  observers_[token] = std::move(observer);
  return token;
}

void ServerDevices::removeEngineObserver(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.erase(token);
}

void ServerDevices::tellObservers(const AudioEnginePtr& engine) {
  std::vector<EngineObserver> observers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Observers are copied under the lock and called outside it, so an observer may add or remove
    // observers while it runs.
    for (auto& [_, o] : observers_) observers.push_back(o);
  }
  for (auto& o : observers) o(engine);
}

}  // namespace tavlo
