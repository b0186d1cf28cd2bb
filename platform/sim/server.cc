/*
 * Simulates a sound server: devices, defaults, players, listeners and every open record stream or
 * tap live in one shared State guarded by mu. Each stream is a Stream entry keyed by its id and
 * fed by a chain of one-shot tasks on the State's queue, where each delivery schedules the next
 * before it renders. The handles given out (SimStream, SimTap) erase their entry when destroyed.
 * Setters change State under mu, collect the streams they end, then call run with mu released to
 * call OnEnd and the change listeners. Wherever both locks are taken, io is locked before mu, and
 * callbacks run with io held and mu released.
 */
#include "platform/sim/server.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/sim/sound.h"

namespace tavlo {
namespace {

// Suffix that turns a sink's uid into its monitor source's name in snapshot; record strips it
// again, so "speakers.monitor" records the sink "speakers".
constexpr const char* kMonitor = ".monitor";

}  // namespace

// One mutex (`mu`) guards the state; a second one (`io`) is held while a
// stream's callback runs, so that closing a stream waits for the delivery
// in flight and no callback runs after it.
struct SimServer::State : std::enable_shared_from_this<SimServer::State> {
  // Not recursive, so callbacks and listeners are called with it released; one that reentered the
  // server while it was held would deadlock.
  mutable std::mutex mu;
  // Recursive so that a callback running under it on the queue can destroy its own stream handle,
  // whose destructor takes io again on the same thread.
  std::recursive_mutex io;
  // Created by the first q() call, which is the first schedule.
  std::unique_ptr<Queue> queue;  // deliveries; made on first use
  // Order matters: settleDefaults takes the first suitable device and snapshot lists in this
  // order; addDevice appends, so a re-added uid moves to the end.
  std::vector<SimDevice> devices;
  std::string defaultSource, defaultSink;
  // A process playing into whichever sink is the default; deliver mixes its source into monitor
  // streams of that sink.
  struct Player {
    int32_t pid = 0;
    SimSource plays;
  };
  std::vector<Player> players;
  std::vector<std::function<void()>> listeners;
  // times 0 means no failure, a positive count fails that many opens, a negative one fails every
  // open.
  struct Fault {
    int times = 0;
    std::string why;
  };
  Fault recordFault, tapFault;
  // Read when a tap opens; a tap keeps the value it opened with.
  uint32_t tapFrames = 480;

  // Held by shared_ptr in streams, in end's result and in a running deliver, so it outlives its
  // erase from streams while either still uses it.
  struct Stream {
    uint64_t id = 0;
    bool tap = false;
    std::string device;    // the uid of the source's device, or of the sink
    bool monitor = false;  // records the sink's sound
    double rate = 0;
    uint32_t channels = 0;
    uint32_t frames = 0;  // a delivery
    // Deliveries count from `start` (executor seconds) at `pace` frames a
    // second of host time; `chain` calls off the scheduled one.
    double start = 0;
    // Deliveries made since start: delivery n covers the frames from start + n*frames/pace seconds
    // and is due at start + (n+1)*frames/pace.
    uint64_t n = 0;
    double pace = 0;
    // Bumped by end; a task scheduled with an older value finds a mismatch and does nothing.
    uint64_t chain = 0;
    // Becomes the frame of the next Chunk, so chunk k of a 1600-frame stream starts at frame
    // 1600*k.
    int64_t delivered = 0;
    // Set once by end and never cleared, so a stream is ended at most once even when its device is
    // added again.
    bool ended = false;
    server::RecordStream::OnData onData;
    server::RecordStream::OnEnd onEnd;
    server::Tap::OnBuffer onBuffer;
    server::Tap::Excluded excluded;
    std::function<void()> tapEnd;
    std::map<int32_t, bool> left;  // what `excluded` said; under `io`
  };
  // Holds only streams whose handle still exists; a handle's destructor erases its own entry,
  // which is how run and endStreams skip closed streams.
  std::map<uint64_t, std::shared_ptr<Stream>> streams;
  std::vector<Opened> opened;  // by stream id - 1

  // The pointer is into devices, so it is valid only while mu is held and devices is unchanged.
  const SimDevice* device(const std::string& uid) const {
    for (auto& d : devices)
      if (d.uid == uid) return &d;
    return nullptr;
  }
  Queue& q() {
    if (!queue) queue = makeQueue("sim.server");
    return *queue;
  }
  // A fault due, consumed.
  static bool due(Fault& f, std::string* why) {
    if (f.times == 0) return false;
    if (f.times > 0) --f.times;
    if (why) *why = f.why;
    return true;
  }
  // Ends the streams `which` picks; their OnEnd calls are made by `run`.
  std::vector<std::shared_ptr<Stream>> end(const std::function<bool(const Stream&)>& which) {
    std::vector<std::shared_ptr<Stream>> ended;
    for (auto& [id, s] : streams)
      if (!s->ended && which(*s)) {
        s->ended = true;
        ++s->chain;
        ended.push_back(s);
      }
    return ended;
  }
  // The default that went away moves to the first device that can be one.
  void settleDefaults() {
    auto* in = device(defaultSource);
    // Only a default naming a device no longer present is moved; an empty default stays empty, and
    // if no device qualifies the default becomes empty.
    if (!defaultSource.empty() && !in) {
      defaultSource.clear();
      for (auto& d : devices)
        if (d.inputChannels > 0 && d.canBeDefault) {
          defaultSource = d.uid;
          break;
        }
    }
    if (!defaultSink.empty() && !device(defaultSink)) {
      defaultSink.clear();
      for (auto& d : devices)
        if (d.outputChannels > 0) {
          defaultSink = d.uid;
          break;
        }
    }
  }
  void schedule(Stream& s);
  void deliver(uint64_t id, uint64_t chain);
};

namespace {

using State = SimServer::State;

// Handle returned by record; it holds only its Stream's id and a share of the State, so its
// destructor still works after the SimServer is gone.
class SimStream final : public server::RecordStream {
 public:
  SimStream(std::shared_ptr<State> st, uint64_t id, double rate, uint32_t channels)
      : st_(std::move(st)), id_(id), rate_(rate), channels_(channels) {}
  // Takes io before mu, as deliver does, so it waits for a delivery in flight and no later task
  // finds the stream; the other order could deadlock against deliver, which holds io while waiting
  // for mu.
  ~SimStream() override {
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->streams.erase(id_);
    st_->opened[id_ - 1].open = false;
  }
  // Fixed at opening; setRate on the device does not change them.
  double rate() const override { return rate_; }
  uint32_t channels() const override { return channels_; }

 private:
  std::shared_ptr<State> st_;
  uint64_t id_;
  double rate_;
  uint32_t channels_;
};

// Handle returned by tap; it closes the same way as SimStream.
class SimTap final : public server::Tap {
 public:
  SimTap(std::shared_ptr<State> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  ~SimTap() override {
    std::lock_guard<std::recursive_mutex> io(st_->io);
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->streams.erase(id_);
    st_->opened[id_ - 1].open = false;
  }

 private:
  std::shared_ptr<State> st_;
  uint64_t id_;
};

// Calls the OnEnd of each stream ended, then the change listeners.
void run(State& st, const std::vector<std::shared_ptr<State::Stream>>& ended, bool changed) {
  {
    // io is held across the callbacks so no handle is destroyed mid-call; each stream is looked up
    // under mu so one already closed gets no call.
    std::lock_guard<std::recursive_mutex> io(st.io);
    for (auto& s : ended) {
      bool open;
      {
        std::lock_guard<std::mutex> lock(st.mu);
        open = st.streams.count(s->id) > 0;
      }
      if (!open) continue;
      // A record stream has onEnd and a tap has tapEnd; the other is empty.
      if (s->onEnd) s->onEnd("the source went away");
      if (s->tapEnd) s->tapEnd();
    }
  }
  if (!changed) return;
  // Copied so the listeners run with mu released and may call back into the server, for example
  // snapshot; a listener added meanwhile is not called this time.
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    listeners = st.listeners;
  }
  for (auto& fn : listeners) fn();
}

}  // namespace

// Called with mu held. With frames 1600 and pace 16000, delivery 0 is due 0.1 s after start and
// delivery 1 at 0.2 s, each once its last frame has been heard.
void State::schedule(Stream& s) {
  double due = s.start + double((s.n + 1) * s.frames) / s.pace;
  // The task holds only a weak reference, so one still queued after the State is gone does
  // nothing.
  std::weak_ptr<State> weak = weak_from_this();
  q().after(due - executor().now(), [weak, id = s.id, chain = s.chain] {
    if (auto st = weak.lock()) st->deliver(id, chain);
  });
}

// Holds io to the end so a handle closing meanwhile waits. It reads what it needs and schedules
// the next delivery under mu, then renders and calls back with mu released.
void State::deliver(uint64_t id, uint64_t chain) {
  std::lock_guard<std::recursive_mutex> hold(io);
  std::unique_lock<std::mutex> lock(mu);
  auto it = streams.find(id);
  // A stale task, a closed stream or an ended one stops the chain here.
  if (it == streams.end() || it->second->chain != chain || it->second->ended) return;
  std::shared_ptr<Stream> s = it->second;
  // t0 is the executor time at which this delivery's first frame was heard.
  double pace = s->pace, t0 = s->start + double(s->n * s->frames) / pace;
  int64_t frame = s->delivered;
  s->delivered += s->frames;
  const SimDevice* d = device(s->device);
  SimSource source;
  std::vector<Player> playing;
  // A monitor of a sink that is not the default gets no players, so its mix stays zero.
  if (!s->monitor && d)
    source = d->source;
  else if (s->monitor && s->device == defaultSink)
    playing = players;
  // A new pace (the clock's skew changed) counts from where this one ends.
  double next = d ? s->rate * d->clock() : pace;
  // Example: the pace changes during delivery 100 of a 480-frame, 48000 Hz stream with start 0:
  // this delivery keeps t0 = 1.0 s, and the next counts from start 1.01 s with n 0 at the new
  // pace, leaving no gap.
  if (next == pace) {
    ++s->n;
  } else {
    s->start = t0 + double(s->frames) / pace;
    s->n = 0;
    s->pace = next;
  }
  schedule(*s);
  // The callbacks below may call into the server because mu is released; s stays alive through
  // this shared_ptr even if the stream is erased meanwhile.
  lock.unlock();

  uint32_t frames = s->frames, channels = s->channels;
  // Freed when deliver returns, so callbacks must copy whatever they keep.
  std::vector<float> data(size_t(frames) * channels, 0.0f);
  if (!s->monitor) {
    // The first channel hears the source, the others the same inverted, so
    // that a mix of all channels would cancel out.
    for (uint32_t c = 0; c < channels; ++c)
      render(source, t0, s->rate, frames, data.data() + c, channels, c == 0 ? 1 : -1, false, pace);
  } else {
    std::vector<float> mix(frames, 0.0f);
    for (auto& p : playing) {
      if (s->excluded) {
        auto known = s->left.find(p.pid);
        // excluded is asked once per pid for this stream and the answer is cached in left, so a
        // player added later is asked on its first delivery.
        bool out = known != s->left.end() ? known->second : (s->left[p.pid] = s->excluded(p.pid));
        if (out) continue;
      }
      render(p.plays, t0, s->rate, frames, mix.data(), 1, 1, true, pace);
    }
    // The mono mix is copied into every channel.
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c) data[size_t(f) * channels + c] = mix[f];
  }
  // Host time of this delivery's frame 0, given to both kinds of callback.
  int64_t heard = int64_t(ticksAt(t0));
  if (s->onData) s->onData(server::Chunk{data.data(), frames, channels, s->rate, frame, heard});
  if (s->onBuffer) s->onBuffer(data.data(), frames, channels, s->rate, heard);
}

SimServer::SimServer() : st_(std::make_shared<State>()) {}

SimServer::~SimServer() = default;

// Ends the streams on this uid that have not ended, even when no device had the uid, replaces any
// old device with that uid and always tells listeners; the defaults are left as they are.
void SimServer::addDevice(const SimDevice& device) {
  std::vector<std::shared_ptr<State::Stream>> ended;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    ended = st_->end([&](const State::Stream& s) { return s.device == device.uid; });
    std::erase_if(st_->devices, [&](const SimDevice& d) { return d.uid == device.uid; });
    st_->devices.push_back(device);
  }
  run(*st_, ended, true);
}

// An unknown uid changes nothing and tells no one.
void SimServer::unplug(const std::string& uid) {
  std::vector<std::shared_ptr<State::Stream>> ended;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->device(uid)) return;
    ended = st_->end([&](const State::Stream& s) { return s.device == uid; });
    std::erase_if(st_->devices, [&](const SimDevice& d) { return d.uid == uid; });
    st_->settleDefaults();
  }
  run(*st_, ended, true);
}

// Takes the uid as given, without checking that such a device exists; an unchanged value tells no
// listener.
void SimServer::setDefaultSource(const std::string& uid) {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->defaultSource == uid) return;
    st_->defaultSource = uid;
  }
  run(*st_, {}, true);
}

void SimServer::setDefaultSink(const std::string& uid) {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->defaultSink == uid) return;
    st_->defaultSink = uid;
  }
  run(*st_, {}, true);
}

// Open streams keep the rate they were opened with; only later streams and the snapshot see the
// new one.
void SimServer::setRate(const std::string& uid, double rate) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    for (auto& d : st_->devices)
      if (d.uid == uid && d.rate != rate) {
        d.rate = rate;
        changed = true;
      }
  }
  if (changed) run(*st_, {}, true);
}

// Tells no listener. Each running stream reads its device on its next delivery and, if the pace
// differs, switches after that delivery.
void SimServer::setSkew(const std::string& uid, double ppm) {
  std::lock_guard<std::mutex> lock(st_->mu);
  for (auto& d : st_->devices)
    if (d.uid == uid) d.skewPpm = ppm;
}

// Tells listeners even when replacing a player with the same pid; the player moves to the end of
// the list.
void SimServer::addPlayer(int32_t pid, const SimSource& plays) {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    std::erase_if(st_->players, [pid](const State::Player& p) { return p.pid == pid; });
    st_->players.push_back(State::Player{pid, plays});
  }
  run(*st_, {}, true);
}

void SimServer::removePlayer(int32_t pid) {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!std::erase_if(st_->players, [pid](const State::Player& p) { return p.pid == pid; }))
      return;
  }
  run(*st_, {}, true);
}

// Replaces any fault still pending, so failRecord(0) clears it.
void SimServer::failRecord(int times, const std::string& why) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->recordFault = State::Fault{times, why};
}

void SimServer::failTap(int times, const std::string& why) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->tapFault = State::Fault{times, why};
}

// Ends record streams only; taps go on. Unlike run, it tells no listener and passes reason
// through.
void SimServer::endStreams(const std::string& reason) {
  std::vector<std::shared_ptr<State::Stream>> ended;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    ended = st_->end([](const State::Stream& s) { return !s.tap; });
  }
  std::lock_guard<std::recursive_mutex> io(st_->io);
  for (auto& s : ended) {
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (!st_->streams.count(s->id)) continue;
    }
    if (s->onEnd) s->onEnd(reason);
  }
}

// Zero restores the default of 480.
void SimServer::setTapFrames(uint32_t frames) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->tapFrames = frames ? frames : 480;
}

std::vector<SimServer::Opened> SimServer::opened() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->opened;
}

std::vector<int32_t> SimServer::players() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  std::vector<int32_t> pids;
  for (auto& p : st_->players) pids.push_back(p.pid);
  return pids;
}

std::optional<SimDevice> SimServer::device(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (auto* d = st_->device(uid)) return *d;
  return std::nullopt;
}

// A device with inputs and outputs is listed as both a source and a sink. One monitor per sink
// follows all real sources, with the sink's rate and channels.
server::Snapshot SimServer::snapshot() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  server::Snapshot s;
  s.connected = true;
  s.defaultSink = st_->defaultSink;
  s.defaultSource = st_->defaultSource;
  for (auto& d : st_->devices) {
    std::string description = d.hasName ? d.name : "";
    if (d.inputChannels > 0)
      s.sources.push_back(server::Device{d.uid, description, d.rate, d.inputChannels, {}, false});
    if (d.outputChannels > 0)
      s.sinks.push_back(server::Device{d.uid, description, d.rate, d.outputChannels, {}, false});
  }
  for (auto& sink : s.sinks)
    s.sources.push_back(server::Device{sink.name + kMonitor,
                                       "Monitor of " + sink.description,
                                       sink.rate,
                                       sink.channels,
                                       {},
                                       true});
  for (auto& p : st_->players) s.players.push_back(server::Player{p.pid});
  return s;
}

void SimServer::onChange(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->listeners.push_back(std::move(changed));
}

std::shared_ptr<void> SimServer::prompt() {
  // Audio always reaches the callbacks when it is due.
  return std::make_shared<int>(0);
}

// Checks in order: the record fault, which consumes a count even for a name that would fail, then
// the name, then rate and channels.
std::unique_ptr<server::RecordStream> SimServer::record(const server::StreamOptions& options,
                                                        server::RecordStream::OnData onData,
                                                        server::RecordStream::OnEnd onEnd,
                                                        std::string* why) {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (State::due(st_->recordFault, why)) return nullptr;
  auto s = std::make_shared<State::Stream>();
  const std::string& name = options.source;
  const SimDevice* d = st_->device(name);
  size_t m = std::string(kMonitor).size();
  // A device's own uid is tried first; only when that finds no device with inputs is the name read
  // as "UID.monitor" of a sink with outputs.
  if (d && d->inputChannels > 0) {
    s->device = name;
    s->channels = d->inputChannels;
  } else if (name.size() > m && name.ends_with(kMonitor) &&
             (d = st_->device(name.substr(0, name.size() - m))) && d->outputChannels > 0) {
    s->device = d->uid;
    s->monitor = true;
    s->channels = d->outputChannels;
  } else {
    if (why) *why = "No such entity";
    return nullptr;
  }
  // The options override the device's rate and channel count; !(rate > 0) also rejects NaN.
  s->rate = options.rate.value_or(d->rate);
  s->channels = options.channels.value_or(s->channels);
  if (!(s->rate > 0) || s->channels == 0) {
    if (why) *why = "Invalid argument";
    return nullptr;
  }
  // Frames per delivery from the fragment length, at least 1: 100 ms at 16000 Hz gives 1600, 0 ms
  // gives 1.
  s->frames = std::max(1u, uint32_t(std::lround(options.fragmentMs * s->rate / 1000)));
  s->start = executor().now();
  s->pace = s->rate * d->clock();
  s->onData = std::move(onData);
  s->onEnd = std::move(onEnd);
  // Ids are 1-based positions in opened and are never reused.
  s->id = st_->opened.size() + 1;
  st_->opened.push_back(Opened{options, false, true});
  st_->streams[s->id] = s;
  st_->schedule(*s);
  return std::make_unique<SimStream>(st_, s->id, s->rate, s->channels);
}

// Like record, but a tap always records the sink's monitor at the device's rate and channels, in
// tapFrames-frame buffers, and ends through tapEnd.
std::unique_ptr<server::Tap> SimServer::tap(const std::string& sink, server::Tap::Excluded excluded,
                                            server::Tap::OnBuffer onBuffer,
                                            std::function<void()> onEnd, std::string* why) {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (State::due(st_->tapFault, why)) return nullptr;
  const SimDevice* d = st_->device(sink);
  if (!d || d->outputChannels == 0) {
    if (why) *why = "No such entity";
    return nullptr;
  }
  auto s = std::make_shared<State::Stream>();
  s->tap = true;
  s->device = sink;
  s->monitor = true;
  s->rate = d->rate;
  s->channels = d->outputChannels;
  s->frames = st_->tapFrames;
  s->start = executor().now();
  s->pace = s->rate * d->clock();
  s->onBuffer = std::move(onBuffer);
  s->excluded = std::move(excluded);
  s->tapEnd = std::move(onEnd);
  s->id = st_->opened.size() + 1;
  // The tap's entry in opened names the sink as its source and leaves every other option at its
  // default.
  server::StreamOptions options;
  options.source = sink;
  st_->opened.push_back(Opened{options, true, true});
  st_->streams[s->id] = s;
  st_->schedule(*s);
  return std::make_unique<SimTap>(st_, s->id);
}

}  // namespace tavlo
