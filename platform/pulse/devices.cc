// The device services over the sound server (PulseAudio, or PipeWire's
// PulseAudio server). Output devices are the sinks, input devices the
// sources that are not monitors; a device's UID is its server name and its
// name the description; ids stay the same for a name for the life of the
// process. Process objects are the processes that play (sink inputs'
// application.process.id) and this process. A process tap with its
// aggregate device records the aggregate's sink without the tap's excluded
// processes; an engine's input node is a record stream on its source.
#include "platform/devices.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/pulse/pulse.h"

namespace tavlo {
namespace {

using pulse::Connection;
using pulse::Snapshot;

// The platform's published status codes.
constexpr Status kBadObject = Status(fourCC("!obj"));
constexpr Status kUnknownProperty = Status(fourCC("who?"));
constexpr Status kBadSize = Status(fourCC("!siz"));
constexpr Status kBadDevice = Status(fourCC("!dev"));
constexpr Status kNotRunning = Status(fourCC("stop"));
constexpr Status kInvalidValue = -10851;

// The first id handed out; 1 is the system object.
constexpr AudioObjectId kFirstId = 100;
// Microphone chunks are asked for this often; the tap blocks gather them.
constexpr double kMicFragmentMs = 100;

// Copies one fixed-size value. A null or too small buffer gives kBadSize with size untouched;
// otherwise size becomes the value's size, e.g. 8 for a double.
template <typename T>
Status put(const T& value, uint32_t& size, void* data) {
  if (!data || size < sizeof(T)) return kBadSize;
  std::memcpy(data, &value, sizeof(T));
  size = sizeof(T);
  return 0;
}

// Copies as many 4-byte ids as fit and cuts off the rest without error: with size 10 and five ids,
// it writes two and sets size to 8. A null buffer with room for an id gives kBadSize; with size
// under 4, it writes nothing and returns 0.
Status putIds(const std::vector<AudioObjectId>& ids, uint32_t& size, void* data) {
  uint32_t n = std::min<uint32_t>(size / 4, uint32_t(ids.size()));
  if (n && !data) return kBadSize;
  if (n) std::memcpy(data, ids.data(), size_t(n) * 4);
  size = n * 4;
  return 0;
}

// Positions that count in the left of a mixdown; rightSide mirrors them.
bool leftSide(int p) {
  return p == PA_CHANNEL_POSITION_FRONT_LEFT || p == PA_CHANNEL_POSITION_REAR_LEFT ||
         p == PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER || p == PA_CHANNEL_POSITION_SIDE_LEFT ||
         p == PA_CHANNEL_POSITION_TOP_FRONT_LEFT || p == PA_CHANNEL_POSITION_TOP_REAR_LEFT;
}

bool rightSide(int p) {
  return p == PA_CHANNEL_POSITION_FRONT_RIGHT || p == PA_CHANNEL_POSITION_REAR_RIGHT ||
         p == PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER || p == PA_CHANNEL_POSITION_SIDE_RIGHT ||
         p == PA_CHANNEL_POSITION_TOP_FRONT_RIGHT || p == PA_CHANNEL_POSITION_TOP_REAR_RIGHT;
}

// How much each channel of a sink counts in the left and the right of a
// stereo mixdown: sides to their side, the middle to both, the LFE to
// neither; each side is the mean of what counts in it. The servers' own
// downmixes differ, so we make our own.
std::vector<std::pair<float, float>> stereoWeights(uint32_t channels,
                                                   const std::vector<int>& positions) {
  // Example, 5.1 laid out FL FR FC LFE RL RR: the left counts FL, FC and RL, so each weighs 1/3
  // there; the right counts FR, FC and RR the same way; the LFE weighs nothing. Stereo stays {1,0}
  // and {0,1}, and mono becomes {1,1}. Positions that are neither a side nor the LFE, such as
  // front center, keep both sides.
  std::vector<std::pair<float, float>> w(channels, {1.0f, 1.0f});
  for (uint32_t c = 0; c < channels; ++c) {
    // Channels beyond the known positions are placed by index: a lone channel goes to both sides,
    // channel 0 to the left, channel 1 to the right and the others to both.
    int p = c < positions.size() ? positions[c] : -1;
    if (p < 0)
      w[c] = channels == 1 ? std::pair{1.0f, 1.0f}
             : c == 0      ? std::pair{1.0f, 0.0f}
             : c == 1      ? std::pair{0.0f, 1.0f}
                           : std::pair{1.0f, 1.0f};
    else if (leftSide(p))
      w[c] = {1.0f, 0.0f};
    else if (rightSide(p))
      w[c] = {0.0f, 1.0f};
    else if (p == PA_CHANNEL_POSITION_LFE)
      w[c] = {0.0f, 0.0f};
  }
  float sl = 0, sr = 0;
  for (auto& [l, r] : w) {
    sl += l;
    sr += r;
  }
  for (auto& [l, r] : w) {
    // Dividing by the count makes each side the mean; a side that nothing counts in stays all
    // zero.
    l = sl > 0 ? l / sl : 0;
    r = sr > 0 ? r / sr : 0;
  }
  return w;
}

class PulseDevices;
PulseDevices& pulseDevices();

// An engine, its input node and the node's unit in one object. Its input is
// a record stream on the bound source (or the default input) at the client
// rate, in the source's own channels.
class PulseEngine : public AudioEngine,
                    public InputNode,
                    public AudioUnit,
                    public std::enable_shared_from_this<PulseEngine> {
 public:
  // Destruction stops the engine, which closes any open stream.
  ~PulseEngine() override { stop(); }

  InputNode& inputNode() override { return *this; }
  // Nothing to prepare: start opens the stream.
  void prepare() override {}
  bool start(std::string& error) override;
  void stop() override;
  bool isRunning() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
  }

  AudioUnit* audioUnit() override { return this; }
  AudioFormat inputFormat(uint32_t bus) override;
  void installTap(uint32_t bus, uint32_t frames, TapBlock block) override;
  void removeTap(uint32_t bus) override;
  Status getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                     uint32_t& size) override;
  Status setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                     uint32_t size) override;

  // The device the engine takes its input from now: the bound one, or the
  // default input.
  AudioObjectId inUse() const;
  // True when no device is bound; onServerChange then stops the engine when the default input
  // moves.
  bool followsDefault() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bound_ == 0;
  }
  // The device and rate of the running stream; 0 when not running.
  std::pair<AudioObjectId, double> recording() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ ? std::pair{streamDevice_, streamRate_} : std::pair{AudioObjectId(0), 0.0};
  }
  // Stops delivering and tells the observers, once per start.
  void configurationChanged();

 private:
  void onData(uint64_t generation, const pulse::Chunk& chunk);
  // A client rate applies only to the device it was set for. Example: set 16 kHz while device 101
  // is in use, then bind 102, and 102 records at its own rate.
  double clientRateFor(AudioObjectId device, double native) const {
    return clientRate_ && clientFor_ == device ? *clientRate_ : native;
  }

  // Guards every field below, and is held by onData while tap blocks run.
  mutable std::mutex mu_;
  // 0 means the engine follows the default input.
  AudioObjectId bound_ = 0;
  std::optional<double> clientRate_;
  AudioObjectId clientFor_ = 0;
  std::shared_ptr<TapBlock> block_;
  // Frames per tap block; installTap turns 0 into this.
  uint32_t frames_ = 4800;
  bool running_ = false;
  // Bumped by each start, stop and configuration change; stream callbacks carry the value they
  // were made with.
  uint64_t generation_ = 0;  // chunks of an older stream are dropped
  std::unique_ptr<pulse::RecordStream> stream_;
  // The device, rate and channels of the open stream, read by onData and recording.
  AudioObjectId streamDevice_ = 0;
  double streamRate_ = 0;
  uint32_t streamChannels_ = 0;
  PcmBufferPtr pending_;  // the tap buffer being filled
  // When the first frame of pending_ was heard, if the stream reported it.
  std::optional<int64_t> pendingHeard_;
  // Frames delivered in all blocks so far, used as each block's sample time.
  double sampleTime_ = 0;
  // Held from start to the first block: the track places the microphone's
  // audio by when that block arrives.
  std::shared_ptr<void> prompt_;
};

// A process tap: what it leaves out, and the sink it records once an
// aggregate device names it.
struct TapObject {
  TapDescription description;
  std::set<int32_t> excludedPids;
  int32_t host = 0;  // with this program left out, its host's family too
  std::string sink;  // empty until an aggregate device uses the tap
  // The last rate reported to listeners of the tap's format.
  double lastRate = 0;
};

// An aggregate device: the tap's sound on its main sink, through IO procs.
struct AggregateObject {
  Dictionary description;
  // The main sub-device's name, from the description.
  std::string sink;
  AudioObjectId tap = 0;
  double lastRate = 0;
  // Every proc made on the device, started or not, keyed by id.
  std::map<IOProcId, std::shared_ptr<IOBlock>> procs;
  // Procs that have been started; deliver calls only these.
  std::set<IOProcId> running;
  std::unique_ptr<pulse::Tap> live;  // while any proc runs
  // Fixed at creation from the sink's channel layout.
  std::vector<std::pair<float, float>> weights;
  // Frames delivered so far, stamped on each IO call.
  double sampleTime = 0;
};

struct Listening {
  AudioObjectId object;
  PropertyAddress address;
  // The caller's queue; not owned here.
  Queue* queue;
  ListenerPtr fn;
};

// Device services over one server connection. Ids are minted from names and pids, taps and
// aggregates exist only in this object, and each query reads a fresh snapshot of the connection's
// mirror.
class PulseDevices : public DeviceServices {
 public:
  Status getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                             uint32_t& size) override;
  Status getPropertyData(AudioObjectId object, const PropertyAddress& address,
                         const Qualifier& qualifier, uint32_t& size, void* data) override;
  Status getPropertyText(AudioObjectId object, const PropertyAddress& address,
                         std::optional<std::string>& text) override;
  Status addPropertyListener(AudioObjectId object, const PropertyAddress& address, Queue& queue,
                             ListenerPtr listener) override;
  Status removePropertyListener(AudioObjectId object, const PropertyAddress& address, Queue& queue,
                                const ListenerPtr& listener) override;
  Status createProcessTap(const TapDescription& description, AudioObjectId& tap) override;
  Status destroyProcessTap(AudioObjectId tap) override;
  Status createAggregateDevice(const Dictionary& description, AudioObjectId& device) override;
  Status destroyAggregateDevice(AudioObjectId device) override;
  Status createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) override;
  Status deviceStart(AudioObjectId device, IOProcId proc) override;
  Status deviceStop(AudioObjectId device, IOProcId proc) override;
  Status destroyIOProc(AudioObjectId device, IOProcId proc) override;
  AudioEnginePtr makeEngine() override;
  uint64_t observeEngineConfigurationChange(EngineObserver observer) override;
  void removeEngineObserver(uint64_t token) override;
  int32_t parentProcessId(int32_t pid) override { return pulse::parentPid(pid); }

  // The server connection, hooked to our listeners; nothing without one.
  std::shared_ptr<Connection> conn();
  // An empty snapshot when there is no server, so lookups in it find nothing.
  Snapshot snapshot() {
    auto c = conn();
    return c ? c->snapshot() : Snapshot();
  }

  // What a device id names now, from `snap`: a sink or a source, or nothing.
  const pulse::Device* deviceOf(const Snapshot& snap, AudioObjectId id, bool* isSink = nullptr);
  AudioObjectId defaultOutputOf(const Snapshot& snap);
  AudioObjectId defaultInputOf(const Snapshot& snap);
  void tellObservers(const AudioEnginePtr& engine);

 private:
  // Called with mu_ held.
  AudioObjectId idFor(const std::string& key);
  // The prefixes keep a sink and a source of the same name apart: "o:X" and "i:X" get two ids.
  AudioObjectId sinkId(const std::string& name) { return idFor("o:" + name); }
  AudioObjectId sourceId(const std::string& name) { return idFor("i:" + name); }
  AudioObjectId processId(int32_t pid);
  double tapRateOf(const TapObject& tap, const Snapshot& snap);

  // What listeners are told about, as last seen.
  struct Seen {
    AudioObjectId out = 0, in = 0;
    std::set<AudioObjectId> devices;
    std::map<AudioObjectId, double> rates;
  };
  Seen seenOf(const Snapshot& snap);
  // Compares the server with what was seen and tells listeners and engines.
  void onServerChange();
  void stopLive(AggregateObject& agg, std::vector<std::unique_ptr<pulse::Tap>>& dead);
  void deliver(AudioObjectId agg, const float* data, uint32_t frames, uint32_t channels,
               int64_t heardNs);

  // Guards the maps below and seen_; held during IO deliveries too.
  std::mutex mu_;
  // The connection our listener is on. A different connection from Connection::shared is hooked
  // anew.
  std::shared_ptr<Connection> hooked_;
  // One counter for device, process, tap and aggregate ids, starting at kFirstId.
  AudioObjectId nextId_ = kFirstId;
  // Never erased, so a name or pid keeps its id for the life of the process, even after its object
  // disappears.
  std::map<std::string, AudioObjectId> ids_;  // "o:sink", "i:source", "p:pid"
  std::map<AudioObjectId, std::string> keys_;
  std::map<AudioObjectId, TapObject> taps_;
  std::map<AudioObjectId, AggregateObject> aggregates_;
  IOProcId nextProc_ = 1;
  std::vector<Listening> listeners_;
  // Weak, so a dropped engine leaves the list at the next server change.
  std::vector<std::weak_ptr<PulseEngine>> engines_;
  std::map<uint64_t, EngineObserver> observers_;
  uint64_t nextObserver_ = 1;
  Seen seen_;
  // Reused by every delivery.
  std::vector<float> stereo_;  // the IO buffer, reused
};

// PulseDevices.

std::shared_ptr<Connection> PulseDevices::conn() {
  // Hooks a listener on each connection not seen before (compared by pointer), then runs
  // onServerChange once so that seen_ starts from the server's present state. The listener is
  // added outside mu_, because onServerChange takes mu_.
  auto c = Connection::shared();
  if (!c) return nullptr;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hooked_ != c) {
      hooked_ = c;
      fresh = true;
    }
  }
  if (fresh) {
    c->addListener([this](pulse::Kind, pulse::Change, uint32_t) { onServerChange(); });
    onServerChange();
  }
  return c;
}

// Example: "o:X" first gets 100, then "i:X" gets 101, and "o:X" again returns 100.
AudioObjectId PulseDevices::idFor(const std::string& key) {
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  AudioObjectId id = nextId_++;
  ids_[key] = id;
  keys_[id] = key;
  return id;
}

AudioObjectId PulseDevices::processId(int32_t pid) {
  return idFor("p:" + std::to_string(pid));
}

// The key is read under mu_, and the snapshot is searched after mu_ is released. A source id whose
// source is now a monitor gives nothing, as do process, tap, aggregate and unknown ids.
const pulse::Device* PulseDevices::deviceOf(const Snapshot& snap, AudioObjectId id, bool* isSink) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return nullptr;
    key = it->second;
  }
  if (key.size() < 2) return nullptr;
  std::string name = key.substr(2);
  if (key[0] == 'o') {
    if (isSink) *isSink = true;
    return snap.sinkNamed(name);
  }
  if (key[0] == 'i') {
    if (isSink) *isSink = false;
    const pulse::Device* d = snap.sourceNamed(name);
    return d && !d->monitor ? d : nullptr;
  }
  return nullptr;
}

AudioObjectId PulseDevices::defaultOutputOf(const Snapshot& snap) {
  // PipeWire names a missing default "@DEFAULT_SINK@": no such sink.
  if (!snap.sinkNamed(snap.defaultSink)) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return sinkId(snap.defaultSink);
}

AudioObjectId PulseDevices::defaultInputOf(const Snapshot& snap) {
  // A monitor is no microphone, even when the server falls back to one.
  const pulse::Device* d = snap.sourceNamed(snap.defaultSource);
  if (!d || d->monitor) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return sourceId(snap.defaultSource);
}

// Called with mu_ held, since it mints ids. Monitor sources are left out of the devices, and a
// default that names nothing current stays 0.
PulseDevices::Seen PulseDevices::seenOf(const Snapshot& snap) {
  Seen s;
  if (snap.sinkNamed(snap.defaultSink)) s.out = sinkId(snap.defaultSink);
  if (auto* d = snap.sourceNamed(snap.defaultSource); d && !d->monitor)
    s.in = sourceId(snap.defaultSource);
  for (auto& [_, d] : snap.sinks) {
    AudioObjectId id = sinkId(d.name);
    s.devices.insert(id);
    s.rates[id] = d.rate;
  }
  for (auto& [_, d] : snap.sources) {
    if (d.monitor) continue;
    AudioObjectId id = sourceId(d.name);
    s.devices.insert(id);
    s.rates[id] = d.rate;
  }
  return s;
}

// A tap not yet used by an aggregate follows the default sink; 0 when there is no such sink.
double PulseDevices::tapRateOf(const TapObject& tap, const Snapshot& snap) {
  const pulse::Device* sink = snap.sinkNamed(tap.sink.empty() ? snap.defaultSink : tap.sink);
  return sink ? sink->rate : 0;
}

// Runs on every server change the connection reports. It compares under mu_ and stores the new
// state, then calls listeners and engines after releasing mu_: configurationChanged reaches
// tellObservers, which takes mu_ again, and a listener may call back in.
void PulseDevices::onServerChange() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = hooked_;
  }
  if (!c) return;
  Snapshot snap = c->snapshot();
  std::vector<std::pair<AudioObjectId, uint32_t>> changed;
  std::vector<std::shared_ptr<PulseEngine>> engines;
  std::vector<std::tuple<Queue*, ListenerPtr, PropertyAddress>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Seen now = seenOf(snap);
    if (now.out != seen_.out) changed.emplace_back(kAudioObjectSystemObject, fourCC("dOut"));
    if (now.in != seen_.in) changed.emplace_back(kAudioObjectSystemObject, fourCC("dIn "));
    if (now.devices != seen_.devices)
      changed.emplace_back(kAudioObjectSystemObject, fourCC("dev#"));
    // Only devices present both times count; a new device raises the device-list change, not a
    // rate change.
    for (auto& [id, rate] : now.rates) {
      auto was = seen_.rates.find(id);
      if (was != seen_.rates.end() && was->second != rate)
        changed.emplace_back(id, kAudioDevicePropertyNominalSampleRate);
    }
    for (auto& [id, agg] : aggregates_) {
      const pulse::Device* sink = snap.sinkNamed(agg.sink);
      // An aggregate whose sink is absent raises nothing.
      if (sink && sink->rate != agg.lastRate) {
        agg.lastRate = sink->rate;
        changed.emplace_back(id, kAudioDevicePropertyNominalSampleRate);
      }
    }
    for (auto& [id, tap] : taps_) {
      double rate = tapRateOf(tap, snap);
      // A tap with no sink to follow raises nothing and keeps its last rate.
      if (rate > 0 && rate != tap.lastRate) {
        tap.lastRate = rate;
        changed.emplace_back(id, kAudioTapPropertyFormat);
      }
    }
    // Engines whose input went away, changed rate, or followed a default
    // that moved.
    std::erase_if(engines_, [](const std::weak_ptr<PulseEngine>& w) { return w.expired(); });
    // Example: an engine records device 101 at 48 kHz and the server now reports 101 at 44.1 kHz,
    // so the engine is rerated and stopped. An engine bound to a device is not affected by a new
    // default.
    for (auto& w : engines_) {
      auto e = w.lock();
      auto [device, rate] = e->recording();
      if (device == 0) continue;
      (void)rate;
      auto r = now.rates.find(device);
      auto before = seen_.rates.find(device);
      bool gone = r == now.rates.end();
      bool moved = e->followsDefault() && now.in != seen_.in;
      bool rerated = !gone && before != seen_.rates.end() && before->second != r->second;
      if (gone || moved || rerated) engines.push_back(e);
    }
    // Stored before any listener runs, so a listener that reads properties sees the new state.
    seen_ = std::move(now);
    for (auto& [object, selector] : changed)
      for (auto& l : listeners_)
        if (l.object == object && l.address.selector == selector)
          calls.emplace_back(l.queue, l.fn, l.address);
  }
  // Each listener gets one call per changed address, on its own queue.
  for (auto& [queue, fn, address] : calls)
    queue->async([fn, address] { (*fn)(std::span<const PropertyAddress>(&address, 1)); });
  for (auto& e : engines) e->configurationChanged();
}

Status PulseDevices::getPropertyDataSize(AudioObjectId object, const PropertyAddress& address,
                                         uint32_t& size) {
  // Size stays 0 on every failure.
  size = 0;
  auto c = conn();
  if (!c) return kNotRunning;
  Snapshot snap = c->snapshot();
  if (object == kAudioObjectSystemObject) {
    switch (address.selector) {
      case kAudioHardwarePropertyDevices:
      case kAudioHardwarePropertyProcessObjectList: {
        // The lists are sized by building them into 256 slots, so the size reported never exceeds
        // 1024 bytes.
        std::vector<AudioObjectId> ids(256);
        uint32_t bytes = uint32_t(ids.size() * 4);
        Status s = getPropertyData(object, address, {}, bytes, ids.data());
        size = bytes;
        return s;
      }
      case kAudioHardwarePropertyDefaultInputDevice:
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyTranslatePIDToProcessObject:
      case kAudioHardwarePropertyTranslateUIDToDevice:
        size = 4;
        return 0;
    }
    return kUnknownProperty;
  }
  bool isSink = false;
  if (const pulse::Device* d = deviceOf(snap, object, &isSink)) {
    if (address.selector == kAudioDevicePropertyStreams) {
      // A sink has an output stream and a source an input stream; any other scope takes the
      // device's own direction. A sink asked in input scope has no stream, so its size is 0.
      bool in = !isSink && address.scope != kAudioObjectPropertyScopeOutput;
      bool out = isSink && address.scope != kAudioObjectPropertyScopeInput;
      size = in || out ? 4 : 0;
      (void)d;
      return 0;
    }
    if (address.selector == kAudioDevicePropertyNominalSampleRate) {
      size = 8;
      return 0;
    }
    return kUnknownProperty;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (taps_.count(object)) {
    if (address.selector != kAudioTapPropertyFormat) return kUnknownProperty;
    size = sizeof(AudioStreamBasicDescription);
    return 0;
  }
  if (aggregates_.count(object)) {
    if (address.selector != kAudioDevicePropertyNominalSampleRate) return kUnknownProperty;
    size = 8;
    return 0;
  }
  // Process ids have no sizes here, so they also end as kBadObject.
  return kBadObject;
}

Status PulseDevices::getPropertyData(AudioObjectId object, const PropertyAddress& address,
                                     const Qualifier& qualifier, uint32_t& size, void* data) {
  auto c = conn();
  if (!c) return kNotRunning;
  Snapshot snap = c->snapshot();
  if (object == kAudioObjectSystemObject) {
    switch (address.selector) {
      case kAudioHardwarePropertyDefaultOutputDevice:
        return put(defaultOutputOf(snap), size, data);
      case kAudioHardwarePropertyDefaultInputDevice:
        return put(defaultInputOf(snap), size, data);
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectId> ids;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // The set keeps the ids ascending.
          for (AudioObjectId id : seenOf(snap).devices) ids.push_back(id);
        }
        return putIds(ids, size, data);
      }
      case kAudioHardwarePropertyProcessObjectList: {
        // This process is always listed, and each playing pid once, in pid order.
        std::set<int32_t> pids{currentProcessId()};
        for (auto& [_, si] : snap.sinkInputs)
          if (si.pid > 0) pids.insert(si.pid);
        std::vector<AudioObjectId> ids;
        {
          std::lock_guard<std::mutex> lock(mu_);
          for (int32_t pid : pids) ids.push_back(processId(pid));
        }
        return putIds(ids, size, data);
      }
      case kAudioHardwarePropertyTranslatePIDToProcessObject: {
        auto* pid = std::get_if<int32_t>(&qualifier);
        if (!pid) return kBadSize;
        // Only this process or a pid that some stream plays from gets an object; any other pid
        // gives 0. The id is minted the first time it is asked for.
        bool plays = *pid == currentProcessId();
        for (auto& [_, si] : snap.sinkInputs) plays = plays || (*pid > 0 && si.pid == *pid);
        AudioObjectId id = 0;
        if (plays) {
          std::lock_guard<std::mutex> lock(mu_);
          id = processId(*pid);
        }
        return put(id, size, data);
      }
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        auto* uid = std::get_if<std::string>(&qualifier);
        if (!uid) return kBadSize;
        AudioObjectId id = 0;
        std::lock_guard<std::mutex> lock(mu_);
        // A non-monitor source wins over a sink of the same name; an unknown name gives 0.
        if (auto* d = snap.sourceNamed(*uid); d && !d->monitor)
          id = sourceId(*uid);
        else if (snap.sinkNamed(*uid))
          id = sinkId(*uid);
        return put(id, size, data);
      }
    }
    return kUnknownProperty;
  }
  bool isSink = false;
  if (const pulse::Device* d = deviceOf(snap, object, &isSink)) {
    switch (address.selector) {
      case kAudioDevicePropertyNominalSampleRate:
        return put(double(d->rate), size, data);
      case kAudioDevicePropertyDeviceCanBeDefaultDevice: {
        // Input scope needs a source and output scope a sink; any other scope accepts both.
        bool fits = address.scope == kAudioObjectPropertyScopeInput    ? !isSink
                    : address.scope == kAudioObjectPropertyScopeOutput ? isSink
                                                                       : true;
        return put(uint32_t(fits), size, data);
      }
      case kAudioDevicePropertyStreams: {
        bool in = !isSink && address.scope != kAudioObjectPropertyScopeOutput;
        bool out = isSink && address.scope != kAudioObjectPropertyScopeInput;
        std::vector<AudioObjectId> ids;
        if (in || out) ids.push_back(object);  // one stream; the device stands for it
        return putIds(ids, size, data);
      }
    }
    return kUnknownProperty;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto key = keys_.find(object);
  // Example: the key "p:1234" answers 1234.
  if (key != keys_.end() && key->second.rfind("p:", 0) == 0) {
    if (address.selector != kAudioProcessPropertyPID) return kUnknownProperty;
    return put(int32_t(std::stol(key->second.substr(2))), size, data);
  }
  if (auto it = taps_.find(object); it != taps_.end()) {
    if (address.selector != kAudioTapPropertyFormat) return kUnknownProperty;
    // A stereo mixdown at the sink's rate; 48 kHz until there is a sink.
    double rate = tapRateOf(it->second, snap);
    return put(streamDescription(AudioFormat{rate > 0 ? rate : 48000, 2, true}), size, data);
  }
  if (auto it = aggregates_.find(object); it != aggregates_.end()) {
    if (address.selector != kAudioDevicePropertyNominalSampleRate) return kUnknownProperty;
    // The aggregate's rate is its main sink's current rate, and kBadDevice once that sink is gone.
    const pulse::Device* sink = snap.sinkNamed(it->second.sink);
    if (!sink) return kBadDevice;
    return put(double(sink->rate), size, data);
  }
  if (key != keys_.end()) return kBadDevice;  // a device that is not here now
  return kBadObject;
}

Status PulseDevices::getPropertyText(AudioObjectId object, const PropertyAddress& address,
                                     std::optional<std::string>& text) {
  text.reset();
  auto c = conn();
  if (!c) return kNotRunning;
  Snapshot snap = c->snapshot();
  if (const pulse::Device* d = deviceOf(snap, object)) {
    if (address.selector == kAudioDevicePropertyDeviceUID) {
      text = d->name;
      return 0;
    }
    if (address.selector == kAudioObjectPropertyName) {
      text = d->description;
      return 0;
    }
    return kUnknownProperty;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = aggregates_.find(object); it != aggregates_.end()) {
    auto& desc = it->second.description;
    // Any selector other than the UID reads the name key. A missing or non-string value leaves
    // text empty and still returns 0.
    const char* key = address.selector == kAudioDevicePropertyDeviceUID
                          ? kAudioAggregateDeviceUIDKey
                          : kAudioAggregateDeviceNameKey;
    if (desc.contains(key) && desc[key].is_string()) text = desc[key].get<std::string>();
    return 0;
  }
  if (auto it = taps_.find(object); it != taps_.end()) {
    // Other selectors on a tap return 0 with no text.
    if (address.selector == kAudioDevicePropertyDeviceUID) text = it->second.description.uuid;
    if (address.selector == kAudioObjectPropertyName) text = it->second.description.name;
    return 0;
  }
  if (object == kAudioObjectSystemObject) return kUnknownProperty;
  // A known id whose device is absent now.
  if (keys_.count(object)) return kBadDevice;
  return kBadObject;
}

Status PulseDevices::addPropertyListener(AudioObjectId object, const PropertyAddress& address,
                                         Queue& queue, ListenerPtr listener) {
  if (!listener) return kInvalidValue;
  conn();  // events flow from here on
  std::lock_guard<std::mutex> lock(mu_);
  // Process ids are accepted too, since keys_ holds them. Duplicates are kept, and each is called.
  if (object != kAudioObjectSystemObject && !keys_.count(object) && !taps_.count(object) &&
      !aggregates_.count(object))
    return kBadObject;
  listeners_.push_back(Listening{object, address, &queue, std::move(listener)});
  return 0;
}

Status PulseDevices::removePropertyListener(AudioObjectId object, const PropertyAddress& address,
                                            Queue& queue, const ListenerPtr& listener) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first match is removed; listeners are compared with ==.
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->object == object && it->address == address && it->queue == &queue &&
        it->fn == listener) {
      listeners_.erase(it);
      return 0;
    }
  }
  return kBadObject;
}

// Excluded ids that are not process objects are skipped. Taps take ids from the shared counter but
// get no key, so deviceOf never finds them.
Status PulseDevices::createProcessTap(const TapDescription& description, AudioObjectId& tap) {
  auto c = conn();
  if (!c) return kNotRunning;
  Snapshot snap = c->snapshot();
  int32_t self = currentProcessId();
  std::lock_guard<std::mutex> lock(mu_);
  TapObject t;
  t.description = description;
  for (AudioObjectId id : description.excludedProcesses) {
    auto key = keys_.find(id);
    if (key == keys_.end() || key->second.rfind("p:", 0) != 0) continue;
    int32_t pid = int32_t(std::stol(key->second.substr(2)));
    t.excludedPids.insert(pid);
    // Leaving out this program leaves out its host's family, also members
    // that start playing after the tap was made.
    if (pid == self) t.host = pulse::parentPid(self);
  }
  // The baseline rate, so the first onServerChange reports no change.
  t.lastRate = tapRateOf(t, snap);
  tap = nextId_++;
  taps_[tap] = std::move(t);
  return 0;
}

Status PulseDevices::destroyProcessTap(AudioObjectId tap) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!taps_.erase(tap)) return kBadObject;
  // Listeners on the tap are removed with it.
  std::erase_if(listeners_, [tap](const Listening& l) { return l.object == tap; });
  return 0;
}

Status PulseDevices::createAggregateDevice(const Dictionary& description, AudioObjectId& device) {
  // Reads the main sub-device and the first tap's UID from the JSON; a missing key or wrong type
  // throws and gives kInvalidValue. The sink must exist now, and the tap is matched by UID; when
  // several taps share a UID, the highest id wins. The tap's sink is set so that its format
  // follows that sink from now on.
  std::string main, tapUuid;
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
  const pulse::Device* sink = snap.sinkNamed(main);
  if (!sink) return kBadDevice;
  std::lock_guard<std::mutex> lock(mu_);
  AudioObjectId tap = 0;
  for (auto& [id, t] : taps_)
    if (t.description.uuid == tapUuid) tap = id;
  if (tap == 0) return kBadObject;
  taps_[tap].sink = main;
  taps_[tap].lastRate = sink->rate;
  AggregateObject agg;
  agg.description = description;
  agg.sink = main;
  agg.tap = tap;
  agg.lastRate = sink->rate;
  // Computed once, so a later layout change of the sink does not update them.
  agg.weights = stereoWeights(sink->channels, sink->positions);
  device = nextId_++;
  aggregates_[device] = std::move(agg);
  return 0;
}

// Clears the running procs and hands the live tap to `dead`, so its streams close after mu_ is
// released.
void PulseDevices::stopLive(AggregateObject& agg, std::vector<std::unique_ptr<pulse::Tap>>& dead) {
  agg.running.clear();
  if (agg.live) dead.push_back(std::move(agg.live));
}

Status PulseDevices::destroyAggregateDevice(AudioObjectId device) {
  std::vector<std::unique_ptr<pulse::Tap>> dead;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return kBadObject;
    stopLive(it->second, dead);
    // The tap goes back to following the default sink.
    if (auto t = taps_.find(it->second.tap); t != taps_.end()) t->second.sink.clear();
    aggregates_.erase(it);
    std::erase_if(listeners_, [device](const Listening& l) { return l.object == device; });
  }
  return 0;  // `dead` closes its streams here, without our lock
}

Status PulseDevices::createIOProc(AudioObjectId device, IOBlock block, IOProcId& proc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObject;
  // Proc ids come from their own counter, starting at 1, shared by all devices.
  proc = nextProc_++;
  it->second.procs[proc] = std::make_shared<IOBlock>(std::move(block));
  return 0;
}

// Each frame is mixed down with the weights, and channels beyond the weights are ignored. Example
// with 5.1 weights: FL 0.3 and FC 0.6 give a left of 0.3/3 + 0.6/3 = 0.3. The result is one
// interleaved stereo buffer of frames × 8 bytes.
void PulseDevices::deliver(AudioObjectId device, const float* data, uint32_t frames,
                           uint32_t channels, int64_t heardNs) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  // Audio for a removed device, or for one with no running proc, is dropped.
  if (it == aggregates_.end() || it->second.running.empty()) return;
  AggregateObject& agg = it->second;
  stereo_.assign(size_t(frames) * 2, 0.0f);
  for (uint32_t f = 0; f < frames; ++f) {
    float l = 0, r = 0;
    for (uint32_t c = 0; c < channels && c < agg.weights.size(); ++c) {
      float v = data[size_t(f) * channels + c];
      l += v * agg.weights[c].first;
      r += v * agg.weights[c].second;
    }
    stereo_[2 * size_t(f)] = l;
    stereo_[2 * size_t(f) + 1] = r;
  }
  AudioBuffer buffer{2, uint32_t(stereo_.size() * sizeof(float)), stereo_.data()};
  AudioTimeStamp when;
  when.sampleTime = agg.sampleTime;
  when.hostTime = uint64_t(heardNs);
  when.rateScalar = 1;
  when.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  // Advances by this call's frames, so the next call's time follows on.
  agg.sampleTime += frames;
  // Called with our lock held, so a stopped proc is never called again.
  for (IOProcId id : agg.running)
    if (auto p = agg.procs.find(id); p != agg.procs.end())
      (*p->second)(AudioBufferList(&buffer, 1), when);
}

// A start on a device whose tap is live only adds the proc. Otherwise the sink and exclusions are
// copied under mu_, the tap is opened without mu_, and mu_ is taken again to recheck. If the
// device or proc was removed meanwhile, the result is kBadObject and the new tap is closed; if
// another start went live first, its tap is kept.
Status PulseDevices::deviceStart(AudioObjectId device, IOProcId proc) {
  auto c = conn();
  if (!c) return kNotRunning;
  std::string sink;
  std::set<int32_t> excluded;
  int32_t host = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || !it->second.procs.count(proc)) return kBadObject;
    if (it->second.live) {
      it->second.running.insert(proc);
      return 0;
    }
    sink = it->second.sink;
    if (auto t = taps_.find(it->second.tap); t != taps_.end()) {
      excluded = t->second.excludedPids;
      host = t->second.host;
    }
  }
  // Leaves out the excluded pids and, when host is above 1, the host itself and its direct
  // children (one level of parents).
  auto leftOut = [excluded, host](int32_t pid) {
    if (excluded.count(pid)) return true;
    return host > 1 && (pid == host || pulse::parentPid(pid) == host);
  };
  std::string why;
  auto live = pulse::Tap::open(
      c, sink, leftOut,
      [this, device](const float* data, uint32_t frames, uint32_t channels, double,
                     int64_t heardNs) { deliver(device, data, frames, channels, heardNs); },
      [] {}, &why);
  // The reason in `why` is not passed on.
  if (!live) return kBadDevice;
  Status status = 0;
  std::unique_ptr<pulse::Tap> extra;  // closed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || !it->second.procs.count(proc)) {
      extra = std::move(live);
      status = kBadObject;
    } else {
      if (it->second.live)
        extra = std::move(live);  // another start won the race
      else
        it->second.live = std::move(live);
      it->second.running.insert(proc);
    }
  }
  return status;
}

Status PulseDevices::deviceStop(AudioObjectId device, IOProcId proc) {
  // Declared before the lock, so the last proc's tap closes after mu_ is released.
  std::unique_ptr<pulse::Tap> dead;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || !it->second.procs.count(proc)) return kBadObject;
    it->second.running.erase(proc);
    // The tap runs only while some proc does.
    if (it->second.running.empty()) dead = std::move(it->second.live);
  }
  return 0;
}

Status PulseDevices::destroyIOProc(AudioObjectId device, IOProcId proc) {
  std::unique_ptr<pulse::Tap> dead;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObject;
  it->second.running.erase(proc);
  if (it->second.running.empty()) dead = std::move(it->second.live);
  // The proc leaves the running set either way; kBadObject if the device had no such proc.
  return it->second.procs.erase(proc) ? 0 : kBadObject;
}

AudioEnginePtr PulseDevices::makeEngine() {
  auto e = std::make_shared<PulseEngine>();
  std::lock_guard<std::mutex> lock(mu_);
  // Kept weakly, for onServerChange.
  engines_.push_back(e);
  return e;
}

uint64_t PulseDevices::observeEngineConfigurationChange(EngineObserver observer) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t token = nextObserver_++;
  observers_[token] = std::move(observer);
  return token;
}

void PulseDevices::removeEngineObserver(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.erase(token);
}

void PulseDevices::tellObservers(const AudioEnginePtr& engine) {
  // Copied under mu_ and called outside it, so an observer may restart the engine or call back in.
  std::vector<EngineObserver> observers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [_, o] : observers_) observers.push_back(o);
  }
  for (auto& o : observers) o(engine);
}

PulseDevices& pulseDevices() {
  // Never destroyed: server threads may call in until the process exits.
  static auto* devices = new PulseDevices();
  return *devices;
}

// PulseEngine.

AudioObjectId PulseEngine::inUse() const {
  // The bound device, else the current default input, or 0 when there is none.
  AudioObjectId bound;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bound = bound_;
  }
  if (bound) return bound;
  auto& ds = pulseDevices();
  return ds.defaultInputOf(ds.snapshot());
}

AudioFormat PulseEngine::inputFormat(uint32_t bus) {
  auto& ds = pulseDevices();
  Snapshot snap = ds.snapshot();
  AudioObjectId id = inUse();
  bool isSink = true;
  const pulse::Device* d = id ? ds.deviceOf(snap, id, &isSink) : nullptr;
  // Only bus 0 has a format; a zero format means no source is in use.
  if (bus != 0 || !d || isSink) return AudioFormat{0, 0, false};
  std::lock_guard<std::mutex> lock(mu_);
  return AudioFormat{clientRateFor(id, d->rate), d->channels, false};
}

void PulseEngine::installTap(uint32_t bus, uint32_t frames, TapBlock block) {
  if (bus != 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  block_ = std::make_shared<TapBlock>(std::move(block));
  // A frame count of 0 takes 4800, and any half-filled buffer from an earlier tap is dropped.
  frames_ = frames ? frames : 4800;
  pending_.reset();
}

void PulseEngine::removeTap(uint32_t bus) {
  if (bus != 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  block_.reset();
  pending_.reset();
}

Status PulseEngine::getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data,
                                uint32_t& size) {
  if (property == kAudioOutputUnitProperty_CurrentDevice) return put(inUse(), size, data);
  // Only element 1 has a stream format. Its input scope gives the device's own rate, and its
  // output scope the client rate when one is set for that device.
  if (property != kAudioUnitProperty_StreamFormat || element != 1) return kInvalidValue;
  if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) return kInvalidValue;
  auto& ds = pulseDevices();
  Snapshot snap = ds.snapshot();
  AudioObjectId id = inUse();
  bool isSink = true;
  const pulse::Device* d = id ? ds.deviceOf(snap, id, &isSink) : nullptr;
  if (!d || isSink) return kBadDevice;
  double rate = d->rate;
  if (scope == kAudioUnitScope_Output) {
    std::lock_guard<std::mutex> lock(mu_);
    rate = clientRateFor(id, d->rate);
  }
  return put(streamDescription(AudioFormat{rate, d->channels, false}), size, data);
}

Status PulseEngine::setProperty(uint32_t property, uint32_t scope, uint32_t element,
                                const void* data, uint32_t size) {
  auto& ds = pulseDevices();
  if (property == kAudioOutputUnitProperty_CurrentDevice) {
    if (size != 4 || !data) return kBadSize;
    AudioObjectId id;
    std::memcpy(&id, data, 4);
    bool isSink = true;
    Snapshot snap = ds.snapshot();
    // Only non-monitor sources can be bound, and the binding is read at the next start.
    if (!ds.deviceOf(snap, id, &isSink) || isSink) return kInvalidValue;
    std::lock_guard<std::mutex> lock(mu_);
    bound_ = id;
    return 0;
  }
  if (property == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output &&
      element == 1) {
    if (size != sizeof(AudioStreamBasicDescription) || !data) return kBadSize;
    AudioStreamBasicDescription desc;
    std::memcpy(&desc, data, sizeof desc);
    AudioObjectId id = inUse();
    // The client rate belongs to the device in use now; a running stream keeps its rate until the
    // next start.
    if (!id || !(desc.sampleRate > 0)) return kInvalidValue;
    std::lock_guard<std::mutex> lock(mu_);
    clientRate_ = desc.sampleRate;
    clientFor_ = id;
    return 0;
  }
  return kInvalidValue;
}

// A running engine is left as it is. Otherwise the generation is bumped and the old stream closed
// before opening, so its late chunks are dropped, and the callbacks hold the engine weakly. If a
// stop or change bumps the generation while the stream opens, the new stream is discarded; being
// declared before the final lock, it closes after mu_ is released.
bool PulseEngine::start(std::string& error) {
  auto& ds = pulseDevices();
  auto c = ds.conn();
  if (!c) {
    error = "no sound server";
    return false;
  }
  std::unique_ptr<pulse::RecordStream> old;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return true;
    old = std::move(stream_);
    generation = ++generation_;
  }
  old.reset();
  Snapshot snap = c->snapshot();
  AudioObjectId id = inUse();
  bool isSink = true;
  const pulse::Device* d = id ? ds.deviceOf(snap, id, &isSink) : nullptr;
  if (!d || isSink) {
    error = "no input device";
    return false;
  }
  pulse::StreamOptions o;
  o.source = d->name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    o.rate = clientRateFor(id, d->rate);
  }
  o.channels = d->channels;
  o.fragmentMs = kMicFragmentMs;
  o.name = "tavlo microphone";
  std::weak_ptr<PulseEngine> weak = weak_from_this();
  std::string why;
  auto stream = pulse::RecordStream::open(
      c, o,
      [weak, generation](const pulse::Chunk& chunk) {
        if (auto e = weak.lock()) e->onData(generation, chunk);
      },
      [weak, generation](const std::string&) {
        // The end callback stops the engine only when it belongs to the current stream.
        auto e = weak.lock();
        if (!e) return;
        {
          std::lock_guard<std::mutex> lock(e->mu_);
          if (generation != e->generation_) return;
        }
        e->configurationChanged();
      },
      &why);
  if (!stream) {
    error = "the microphone " + d->name + " can't be recorded: " + why;
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) {
    error = "the engine was stopped while starting";
    return false;
  }
  stream_ = std::move(stream);
  streamDevice_ = id;
  // The stream's own rate and channels, which onData uses to build buffers.
  streamRate_ = stream_->rate();
  streamChannels_ = stream_->channels();
  pending_.reset();
  // A prompt token, held until the first block, makes the connection's loop skip its batch wait
  // meanwhile.
  prompt_ = c->prompt();
  running_ = true;
  return true;
}

void PulseEngine::stop() {
  // `old` outlives the lock, so the stream closes after mu_ is released.
  std::unique_ptr<pulse::RecordStream> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    ++generation_;
    old = std::move(stream_);
    pending_.reset();
    prompt_.reset();
  }
}

// Acts once per start: the first call clears running_, and later calls return at once. Observers
// are told outside mu_.
void PulseEngine::configurationChanged() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    ++generation_;  // the stream stays until start or stop replaces it
    pending_.reset();
    prompt_.reset();
  }
  pulseDevices().tellObservers(shared_from_this());
}

void PulseEngine::onData(uint64_t generation, const pulse::Chunk& chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_ || !running_ || !block_) return;
  uint32_t channels = streamChannels_;
  uint32_t done = 0;
  while (done < chunk.frames) {
    if (!pending_) {
      pending_ = PcmBuffer::make(AudioFormat{streamRate_, channels, false}, frames_);
      // If no buffer can be made, the rest of the chunk is dropped.
      if (!pending_) return;
      pendingHeard_.reset();
      if (chunk.heardNs) pendingHeard_ = *chunk.heardNs + int64_t(double(done) * 1e9 / streamRate_);
    }
    uint32_t at = pending_->frameLength();
    uint32_t n = std::min(chunk.frames - done, pending_->frameCapacity() - at);
    for (uint32_t ch = 0; ch < channels; ++ch) {
      float* dst = pending_->channel(ch) + at;
      for (uint32_t f = 0; f < n; ++f)
        dst[f] = chunk.data ? chunk.data[size_t(done + f) * chunk.channels + ch] : 0.0f;
    }
    pending_->setFrameLength(at + n);
    done += n;
    if (pending_->frameLength() == pending_->frameCapacity()) {
      AudioTimeStamp when;
      when.sampleTime = sampleTime_;
      when.rateScalar = 1;
      when.flags = kAudioTimeStampSampleTimeValid;
      if (pendingHeard_) {
        when.hostTime = uint64_t(*pendingHeard_);
        when.flags |= kAudioTimeStampHostTimeValid;
      }
      sampleTime_ += pending_->frameLength();
      auto full = std::move(pending_);
      // The first full block releases the prompt token. Because the block runs under mu_, a block
      // that calls back into this engine's locking methods would wait forever.
      prompt_.reset();
      // Called with our lock held, so a removed tap is never called again.
      (*block_)(*full, when);
    }
  }
}

}  // namespace

// The process-wide PulseDevices.
DeviceServices& deviceServices() {
  return pulseDevices();
}

}  // namespace tavlo
