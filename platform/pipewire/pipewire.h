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
#include "platform/soundserver/core.h"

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

// Kind::stream: a stream node playing on a sink.
using soundserver::Change;
using soundserver::Kind;

// The process's connection to PipeWire. The life cycle, listeners and
// mirror are the shared core's; this is its libpipewire loop.
class Connection final : public soundserver::Mirrored<Connection, Snapshot> {
 public:
  ~Connection() override;

  void locked(const std::function<void()>& fn) override;
  // Gives up after 5 seconds.
  void waitLocked(const std::function<bool()>& done) override { waitLocked(done, 5.0); }
  // Waits, lock held, until `done()` holds, the connection dies or
  // `seconds` pass. Call only from inside locked(), off the connection's
  // thread.
  void waitLocked(const std::function<bool()>& done, double seconds);
  bool onOwnThread() const override;
  void every(double seconds, std::function<bool()> fn) override;
  void signal() override;
  server::Snapshot served() const override;
  std::unique_ptr<soundserver::Stream> record(const server::StreamOptions& options, OnData onData,
                                              OnEnd onEnd, std::string* why) override;
  std::unique_ptr<soundserver::Tap> tap(const std::string& sink, Excluded excluded,
                                        OnBuffer onBuffer, std::function<void()> onEnd,
                                        std::string* why) override;
  // Calls `fn` on the connection's thread right after each batch of
  // captured audio was handed on (about every 40 ms), while it returns true.
  void afterEachBatch(std::function<bool()> fn);

  pw_core* core() const { return core_; }

  struct Impl;
  friend struct Impl;
  // Internal: the streams' batched delivery.
  void wake();
  void attach(class RecordStream* stream);
  void detach(class RecordStream* stream);

 private:
  Connection();
  bool connect(double seconds);
  void drain();
  friend class soundserver::Mirrored<Connection, Snapshot>;

  std::unique_ptr<Impl> impl_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  std::set<RecordStream*> streams_;  // delivered from by drain()
};

// One chunk of captured frames: data null for a hole (silence), `frame` the
// stream's count of its first frame, `heardNs` the host time of that frame.
using Chunk = server::Chunk;

// The interface's options; `source` names the node to capture: its
// node.name, or its object.serial in decimal.
struct StreamOptions : server::StreamOptions {
  // Capture what a sink plays rather than a source.
  bool captureSink = false;
  // Channel names in order; empty: the node's own when the counts agree.
  std::vector<std::string> positions;
};

// A capture stream. Never moved to another node: when its node goes away,
// it ends. Inside the stream, time is its frame count: frames the graph
// went on without (cycles it skipped us) come as a hole of that length, so
// every chunk starts where the one before ended. Each chunk's heard time
// comes from the graph clock of its cycle, not from when it reached us.
class RecordStream final : public soundserver::StreamOn<RecordStream, Connection, StreamOptions> {
 public:
  ~RecordStream() override;  // disconnects; no callback runs after it returns

  struct Ring;
  struct Header;
  // Internal: callbacks of libpipewire.
  void onState(int state, const char* error);
  void onProcess();  // on the graph's thread: only hands the buffer on
  // On the connection's thread: what the graph's thread handed on, but the
  // newest 60 ms unless `all` or a prompt token asks for them.
  void deliver(bool all = false);

 private:
  friend class soundserver::StreamOn<RecordStream, Connection, StreamOptions>;
  RecordStream(std::shared_ptr<Connection> conn, StreamOptions options, OnData onData, OnEnd onEnd);
  static constexpr const char* kUnready = "the stream was not linked in time";
  bool connect(std::string* why) override;
  // What was captured before the end is still handed on.
  void flush() override { deliver(true); }
  void hand(const struct Header& h, const std::vector<float>& samples);

  pw_stream* stream_ = nullptr;
  std::unique_ptr<struct StreamHook> hook_;
  std::unique_ptr<Ring> ring_;
};

// The sound of one sink without the streams of excluded processes (the
// shared tap): one capture stream per other stream node playing on it, or
// the sink's own sound while no excluded process plays on it. Frames are
// placed by the graph clock as they come; the tap mixes after each batch.
using Tap = soundserver::TapOn<Connection>;
// The shared tap's plan for the sink `sink`; nothing when it cannot be
// tapped (`why`).
std::optional<soundserver::TapPlan> tapPlan(std::shared_ptr<Connection> conn, const Device& sink,
                                            std::string* why);

}  // namespace tavlo::pw
