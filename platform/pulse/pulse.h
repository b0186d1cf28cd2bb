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
#include "platform/soundserver/core.h"
#include "platform/soundserver/timeline.h"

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

// Kind::stream: a sink input.
using soundserver::Change;
using soundserver::Kind;
using soundserver::monotonicNs;

class RecordStream;
struct StreamOptions;

// The process's connection to the sound server. The life cycle, listeners
// and mirror are the shared core's; this is its libpulse loop.
class Connection final : public soundserver::Mirrored<Connection, Snapshot> {
 public:
  ~Connection() override;

  void locked(const std::function<void()>& fn) override;
  void waitLocked(const std::function<bool()>& done) override;
  bool onOwnThread() const override;
  void every(double seconds, std::function<bool()> fn) override;
  void signal() override;
  server::Snapshot served() const override;
  std::unique_ptr<soundserver::Stream> record(const server::StreamOptions& options, OnData onData,
                                              OnEnd onEnd, std::string* why) override;
  std::unique_ptr<soundserver::Tap> tap(const std::string& sink, Excluded excluded,
                                        OnBuffer onBuffer, std::function<void()> onEnd,
                                        std::string* why) override;

  pa_context* context() const { return ctx_; }

  // Internal: callbacks of libpulse.
  void onState();
  void onEvent(unsigned type, uint32_t index);

  struct Callbacks;

 private:
  Connection();
  bool connect(double seconds);
  void fetchAll();
  friend class soundserver::Mirrored<Connection, Snapshot>;

  std::unique_ptr<struct Loop> loop_;
  pa_context* ctx_ = nullptr;
  std::set<void*> requests_;  // answers still due, freed with the connection
  int pendingLists_ = 0;
};

// One chunk of recorded frames.
using Chunk = server::Chunk;

// The interface's options, and for a monitor: only this sink input of it.
struct StreamOptions : server::StreamOptions {
  std::optional<uint32_t> sinkInput;
};

// A record stream. Never moved to another source: when its source goes
// away or the sink input it follows ends, it ends ("Entity killed" is the
// normal end of a sink input's stream).
class RecordStream final : public soundserver::StreamOn<RecordStream, Connection, StreamOptions> {
 public:
  ~RecordStream() override;  // disconnects; no callback runs after it returns

  uint32_t sourceIndex() const { return sourceIndex_; }
  std::optional<int64_t> heardAt(int64_t frame) const override {
    return clock_ ? clock_->at(frame) : std::nullopt;
  }

  // Internal: callbacks of libpulse.
  void onState();
  void onRead(size_t bytes);

 private:
  friend class soundserver::StreamOn<RecordStream, Connection, StreamOptions>;
  using StreamOn::StreamOn;
  static constexpr const char* kUnready = "no sound server";
  bool connect(std::string* why) override;

  pa_stream* stream_ = nullptr;
  uint32_t sourceIndex_ = UINT32_MAX;
  std::unique_ptr<HeardClock> clock_;
};

// The sound of one sink without the sink inputs of excluded processes (the
// shared tap): one monitor stream per other sink input, or the sink's whole
// monitor while no excluded process plays on it. A new stream's first
// chunks wait until its clock has seen enough arrivals to say when they
// were heard; the tap mixes every 50 ms.
using Tap = soundserver::TapOn<Connection>;
// The shared tap's plan for the sink `sink`; nothing when it cannot be
// tapped (`why`).
std::optional<soundserver::TapPlan> tapPlan(std::shared_ptr<Connection> conn, const Device& sink,
                                            std::string* why);

// The parent of process `pid` from /proc; 0 when unreadable.
int32_t parentPid(int32_t pid);

}  // namespace tavlo::pulse
