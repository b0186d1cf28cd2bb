// The sound server as the Linux backends see it: one libpulse connection
// with a threaded main loop (PulseAudio, or PipeWire's PulseAudio server),
// a mirror of its devices kept current by its subscription events, record
// streams with heard times on the host clock, and a tap that records a
// sink's sound without the streams of chosen processes.
//
// Callbacks given to this layer run on the connection's own thread with its
// lock held: they must not block and must not call back into the blocking
// operations here (hop to a queue instead).
#pragma once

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

struct pa_context;
struct pa_stream;
struct pa_time_event;

namespace tavlo::pulse {

struct Device {
  uint32_t index = 0;
  std::string name;         // the server's name: our UID
  std::string description;  // what a person reads
  double rate = 0;
  uint32_t channels = 0;
  std::vector<int> positions;  // pa_channel_position_t of each channel
  bool monitor = false;        // a source that monitors a sink
  std::string monitorSource;   // of a sink: the name of its monitor source
};

struct SinkInput {
  uint32_t index = 0;
  uint32_t sink = UINT32_MAX;  // none while the server has not placed it
  int32_t pid = 0;             // of the stream, else of its client; 0 when not given
  uint32_t client = UINT32_MAX;
  bool corked = false;
  std::string name;
};

// What the server looks like now.
struct Snapshot {
  bool connected = false;
  std::string defaultSink, defaultSource;
  std::map<uint32_t, Device> sinks, sources;
  std::map<uint32_t, SinkInput> sinkInputs;
  // The process of each client: a stream that does not name its own (one
  // made through PipeWire's own API) names it on its client only.
  std::map<uint32_t, int32_t> clientPids;

  const Device* sinkNamed(const std::string& name) const;
  const Device* sourceNamed(const std::string& name) const;
};

enum class Kind { server, sink, source, sinkInput };
enum class Change { added, changed, removed };
// Called after the mirror took the change in.
using Listener = std::function<void(Kind, Change, uint32_t index)>;

// The process's connection to the sound server.
class Connection {
 public:
  // The shared connection, opened on first use and again after the server
  // went away; nothing when no server answers.
  static std::shared_ptr<Connection> shared();
  // A connection of its own (tests). Nothing when no server answers within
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
  // Waits, lock held, until `done()` holds or the connection dies. Call only
  // from inside locked(), off the connection's thread.
  void waitLocked(const std::function<bool()>& done);
  bool onOwnThread() const;
  // Calls `fn` on the connection's thread (with the lock) after `seconds`.
  // Repeats while `fn` returns true.
  void every(double seconds, std::function<bool()> fn);
  // While the returned token lives, the loop polls without batching, so
  // audio reaches its callbacks as soon as it arrives: a stream whose first
  // arrival anchors it in time holds one until then.
  std::shared_ptr<void> prompt();

  pa_context* context() const { return ctx_; }

  // Internal: callbacks of libpulse.
  void onState();
  void onEvent(unsigned type, uint32_t index);
  void signal();

  struct Callbacks;

 private:
  Connection() = default;
  bool connect(double seconds);
  void notify(Kind kind, Change change, uint32_t index);
  void fetchAll();

  std::unique_ptr<struct Loop> loop_;
  pa_context* ctx_ = nullptr;
  std::set<void*> requests_;  // answers still due, freed with the connection
  bool failed_ = false;
  int pendingLists_ = 0;

  mutable std::mutex mirrorMu_;  // the mirror is also read off the loop
  Snapshot mirror_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
};

// One chunk of recorded frames.
using Chunk = server::Chunk;

struct StreamOptions {
  std::string source;                 // the source to record (a monitor too)
  std::optional<uint32_t> sinkInput;  // only this sink input of a monitor
  std::optional<double> rate;         // nothing: the source's own
  std::optional<uint32_t> channels;   // nothing: the source's own
  double fragmentMs = 50;
  std::string name = "tavlo";
};

// A record stream. Never moved to another source: when its source goes
// away or the sink input it follows ends, it ends.
class RecordStream {
 public:
  using OnData = std::function<void(const Chunk&)>;
  // `reason` is the server's word; "Entity killed" is the normal end of a
  // sink input's stream.
  using OnEnd = std::function<void(const std::string& reason)>;

  // Connects and waits until the stream records or fails (then nothing,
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
  uint32_t sourceIndex() const { return sourceIndex_; }
  bool ready() const { return ready_; }
  bool ended() const { return ended_; }
  // When frame `frame` was heard, by what the stream knows now (on the
  // connection's thread).
  std::optional<int64_t> heardAt(int64_t frame) const {
    return clock_ ? clock_->at(frame) : std::nullopt;
  }

  // Internal: callbacks of libpulse.
  void onState();
  void onRead(size_t bytes);

 private:
  RecordStream() = default;
  bool connect(std::string* why);
  void finish(const std::string& reason);

  std::shared_ptr<Connection> conn_;
  StreamOptions options_;
  OnData onData_;
  OnEnd onEnd_;
  pa_stream* stream_ = nullptr;
  double rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t sourceIndex_ = UINT32_MAX;
  bool ready_ = false;
  bool ended_ = false;
  int64_t frames_ = 0;
  std::unique_ptr<HeardClock> clock_;
};

// The sound of one sink without the sink inputs of excluded processes: one
// monitor stream per other sink input, mixed on one timeline, or the sink's
// whole monitor while no excluded process plays on it. Delivers interleaved
// frames at the sink's rate and channels, on the connection's thread, with
// their heard time, continuously (silence when nothing plays).
class Tap {
 public:
  using OnBuffer = std::function<void(const float* interleaved, uint32_t frames, uint32_t channels,
                                      double rate, int64_t heardNs)>;
  // True for a process whose streams are left out.
  using Excluded = std::function<bool(int32_t pid)>;

  // Nothing when the sink does not exist or cannot be recorded (`why`).
  static std::unique_ptr<Tap> open(std::shared_ptr<Connection> conn, const std::string& sink,
                                   Excluded excluded, OnBuffer onBuffer,
                                   std::function<void()> onEnd, std::string* why = nullptr);
  ~Tap();

  double rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t sinkIndex() const { return sinkIndex_; }
  // The sink inputs recorded one by one now (empty in whole-monitor mode).
  std::set<uint32_t> followed() const;
  bool wholeMonitor() const;

  // How long after being heard mixed frames are delivered.
  static constexpr double kDelaySeconds = 0.15;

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

// The parent of process `pid` from /proc; 0 when unreadable.
int32_t parentPid(int32_t pid);
// Host clock now, in nanoseconds of CLOCK_MONOTONIC.
int64_t monotonicNs();

}  // namespace tavlo::pulse
