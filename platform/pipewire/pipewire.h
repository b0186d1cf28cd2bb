// The sound server as the native PipeWire backend sees it: one connection
// through libpipewire-0.3 with a threaded loop, a mirror of the graph's
// devices and playing streams kept current by the registry and the
// "default" metadata, capture streams whose frames carry the time the graph
// clock says they were heard, and a tap that records a sink's sound without
// the streams of chosen processes.
//
// Callbacks given to this layer run on the connection's own thread with its
// lock held: they must not block and must not call back into the blocking
// operations here (hop to a queue instead).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/server.h"
#include "platform/timeline.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_stream;

namespace tavlo::pw {

// An Audio/Sink or Audio/Source node.
struct Device {
  uint32_t index = 0;       // the node's global id
  uint64_t serial = 0;      // object.serial: never reused
  std::string name;         // node.name: our UID
  std::string description;  // node.description: what a person reads
  double rate = 0;          // from the node's format, else its props
  uint32_t channels = 0;
  std::vector<std::string> positions;  // channel names: "FL", "FR", "FC", "LFE", "MONO"...
};

// A Stream/Output/Audio node: a stream some process plays.
struct Playing {
  uint32_t index = 0;          // the node's global id
  uint64_t serial = 0;         // object.serial, for target.object
  uint32_t sink = UINT32_MAX;  // the sink it is linked to; none while unlinked
  int32_t pid = 0;             // application.process.id; 0 when not given
  bool corked = false;         // not running
  std::string name;
};

// What the graph looks like now.
struct Snapshot {
  bool connected = false;
  std::string defaultSink, defaultSource;  // node names from the "default" metadata
  std::map<uint32_t, Device> sinks, sources;
  std::map<uint32_t, Playing> playing;

  const Device* sinkNamed(const std::string& name) const;
  const Device* sourceNamed(const std::string& name) const;
};

enum class Kind { server, sink, source, playing };
enum class Change { added, changed, removed };
// Called after the mirror took the change in.
using Listener = std::function<void(Kind, Change, uint32_t index)>;

// The process's connection to PipeWire.
class Connection {
 public:
  // The shared connection, opened on first use and again after the daemon
  // went away; nothing when no daemon answers.
  static std::shared_ptr<Connection> shared();
  // A connection of its own (tests). Nothing when no daemon answers within
  // `seconds`.
  static std::shared_ptr<Connection> open(double seconds = 2.0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool alive() const;
  Snapshot snapshot() const;
  int addListener(Listener listener);
  void removeListener(int id);

  // Runs `fn` with the connection's lock held (or directly on its thread).
  void locked(const std::function<void()>& fn);
  // Waits, lock held, until `done()` holds, the connection dies or
  // `seconds` pass. Call only from inside locked(), off the connection's
  // thread.
  void waitLocked(const std::function<bool()>& done, double seconds = 5.0);
  bool onOwnThread() const;
  // Calls `fn` on the connection's thread (with the lock) after `seconds`.
  // Repeats while `fn` returns true.
  void every(double seconds, std::function<bool()> fn);
  // Calls `fn` on the connection's thread right after each batch of
  // captured audio was handed on (about every 40 ms), while it returns true.
  void afterEachBatch(std::function<bool()> fn);
  // While the returned token lives, captured audio is handed on as soon as
  // it arrives rather than in batches: a stream whose first arrival anchors
  // it in time holds one until then.
  std::shared_ptr<void> prompt();

  pw_core* core() const { return core_; }

  struct Impl;
  friend struct Impl;
  // Internal: wakes waiters; the streams' batched delivery.
  void signal();
  void wake();
  bool prompted() const { return *prompts_ > 0; }
  void attach(class RecordStream* stream);
  void detach(class RecordStream* stream);

 private:
  Connection();
  bool connect(double seconds);
  void notify(Kind kind, Change change, uint32_t index);
  void drain();

  std::unique_ptr<Impl> impl_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  std::atomic<bool> failed_{false};  // the daemon went away
  std::shared_ptr<std::atomic<int>> prompts_ = std::make_shared<std::atomic<int>>(0);
  std::set<RecordStream*> streams_;  // delivered from by drain()

  mutable std::mutex mirrorMu_;  // the mirror is also read off the loop
  Snapshot mirror_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
};

// One chunk of captured frames: data null for a hole (silence), `frame` the
// stream's count of its first frame, `heardNs` the host time of that frame.
using Chunk = server::Chunk;

struct StreamOptions {
  // The node to capture: its node.name, or its object.serial in decimal.
  std::string target;
  // Capture what a sink plays rather than a source.
  bool captureSink = false;
  std::optional<double> rate;        // nothing: the node's own
  std::optional<uint32_t> channels;  // nothing: the node's own
  // Channel names in order; empty: the node's own when the counts agree.
  std::vector<std::string> positions;
  std::string name = "tavlo";
};

// A capture stream. Never moved to another node: when its node goes away,
// it ends. Inside the stream, time is its frame count: frames the graph
// went on without (cycles it skipped us) come as a hole of that length, so
// every chunk starts where the one before ended. Each chunk's heard time
// comes from the graph clock of its cycle, not from when it reached us.
class RecordStream {
 public:
  using OnData = std::function<void(const Chunk&)>;
  using OnEnd = std::function<void(const std::string& reason)>;

  // Connects and waits until the stream captures or fails (then nothing,
  // with the reason in `why`).
  static std::unique_ptr<RecordStream> open(std::shared_ptr<Connection> conn, StreamOptions options,
                                            OnData onData, OnEnd onEnd, std::string* why = nullptr);
  // Starts connecting without waiting (on the connection's thread). `onEnd`
  // also reports a failed connection.
  static std::unique_ptr<RecordStream> begin(std::shared_ptr<Connection> conn,
                                             StreamOptions options, OnData onData, OnEnd onEnd);
  ~RecordStream();  // disconnects; no callback runs after it returns

  double rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  bool ready() const { return ready_; }
  bool ended() const { return ended_; }

  struct Ring;
  struct Header;
  // Internal: callbacks of libpipewire.
  void onState(int state, const char* error);
  void onProcess();  // on the graph's thread: only hands the buffer on
  // On the connection's thread: what the graph's thread handed on, but the
  // newest 60 ms unless `all` or a prompt token asks for them.
  void deliver(bool all = false);

 private:
  RecordStream() = default;
  bool connect(std::string* why);
  void finish(const std::string& reason);
  void hand(const struct Header& h, const std::vector<float>& samples);

  std::shared_ptr<Connection> conn_;
  StreamOptions options_;
  OnData onData_;
  OnEnd onEnd_;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<struct StreamHook> hook_;
  std::unique_ptr<Ring> ring_;
  double rate_ = 0;
  uint32_t channels_ = 0;
  bool ready_ = false;
  bool ended_ = false;
  int64_t frames_ = 0;  // delivered so far, holes included
};

// The sound of one sink without the streams of excluded processes: one
// capture stream per other stream node playing on it, mixed on one
// timeline, or the sink's own sound while no excluded process plays on it.
// Delivers interleaved frames at the sink's rate and channels, on the
// connection's thread, with their heard time, continuously (silence when
// nothing plays).
class Tap {
 public:
  using OnBuffer = std::function<void(const float* interleaved, uint32_t frames, uint32_t channels,
                                      double rate, int64_t heardNs)>;
  // True for a process whose streams are left out.
  using Excluded = std::function<bool(int32_t pid)>;

  // Nothing when the sink does not exist or cannot be captured (`why`).
  static std::unique_ptr<Tap> open(std::shared_ptr<Connection> conn, const std::string& sink,
                                   Excluded excluded, OnBuffer onBuffer,
                                   std::function<void()> onEnd, std::string* why = nullptr);
  ~Tap();

  double rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t sinkIndex() const { return sinkIndex_; }
  // The stream nodes captured one by one now (empty in whole-sink mode).
  std::set<uint32_t> followed() const;
  bool wholeSink() const;

  // How long after being heard mixed frames are delivered.
  static constexpr double kDelaySeconds = 0.2;

  struct State;

 private:
  Tap() = default;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<State> state_;
  double rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t sinkIndex_ = UINT32_MAX;
  int listener_ = 0;
};

// Host clock now, in nanoseconds of CLOCK_MONOTONIC.
int64_t monotonicNs();

}  // namespace tavlo::pw
