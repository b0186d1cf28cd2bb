// A sound server as the server-backed device services see it (PulseAudio
// through libpulse, or PipeWire): a mirror of its devices and playing streams
// kept current by its own events, record streams that stamp their frames
// with the host time they were heard, and a tap that records a sink's sound
// without the streams of chosen processes. A backend implements these
// classes over its client library; makeServerDevices() builds the device
// services on them.
//
// Threads: every callback given here (change listeners, OnData, OnEnd,
// OnBuffer) runs on the backend's own thread. It must not block and must not
// call back into the operations here that wait (record, tap, and the
// destructors of RecordStream and Tap); hop to a queue instead. Everything
// else may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::server {

// Where a channel plays, as far as a stereo downmix cares.
enum class Position {
  unknown,  // not given: placed by its index
  left,     // any left-hand channel (front, rear, side, top)
  right,
  middle,  // mono, centre and the other channels that belong to both sides
  lfe,     // the low-frequency channel, in neither side
};

struct Device {
  std::string name;         // the server's name: unique among sinks, or among sources
  std::string description;  // what a person reads
  double rate = 0;
  uint32_t channels = 0;
  std::vector<Position> positions;  // of each channel; may be shorter than `channels`
  bool monitor = false;             // a source that records a sink (never a microphone)
};

// A stream that plays into a sink.
struct Player {
  int32_t pid = 0;  // the process that plays it; 0 when the server does not know
};

// What the server looks like now. Sinks are the output devices, sources the
// inputs; defaults are names, possibly of no device here.
struct Snapshot {
  bool connected = false;
  std::string defaultSink, defaultSource;
  std::vector<Device> sinks, sources;
  std::vector<Player> players;

  const Device* sinkNamed(const std::string& name) const;
  const Device* sourceNamed(const std::string& name) const;
};

// One chunk of recorded frames.
struct Chunk {
  const float* data = nullptr;  // interleaved; nullptr for a hole (silence)
  uint32_t frames = 0;
  uint32_t channels = 0;
  double rate = 0;
  int64_t frame = 0;               // the stream's count of its first frame
  std::optional<int64_t> heardNs;  // host time (CLOCK_MONOTONIC ns) of the first frame
};

struct StreamOptions {
  std::string source;                // the name of the source to record
  std::optional<double> rate;        // nothing: the source's own
  std::optional<uint32_t> channels;  // nothing: the source's own
  double fragmentMs = 50;            // how much audio a delivery holds, about
  std::string name = "tavlo";        // what the server shows for the stream
};

// A record stream on one source. Never moved to another source: when the
// source goes away the stream ends. Its destructor disconnects; no callback
// runs after it returns.
class RecordStream {
 public:
  using OnData = std::function<void(const Chunk&)>;
  // `reason` is the server's word for why the stream ended.
  using OnEnd = std::function<void(const std::string& reason)>;
  virtual ~RecordStream() = default;
  // What the stream records in, settled before record() returned.
  virtual double rate() const = 0;
  virtual uint32_t channels() const = 0;
};

// The sound of one sink without the streams of excluded processes, mixed on
// one timeline: interleaved frames at the sink's rate and channels,
// delivered continuously (silence when nothing plays) with the host time
// they were heard. Its destructor stops it; no callback runs after it
// returns.
class Tap {
 public:
  using OnBuffer = std::function<void(const float* interleaved, uint32_t frames, uint32_t channels,
                                      double rate, int64_t heardNs)>;
  // True for a process whose streams are left out; asked again for streams
  // that start playing later.
  using Excluded = std::function<bool(int32_t pid)>;
  virtual ~Tap() = default;
};

// One connection to the server.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Snapshot snapshot() const = 0;
  // Calls `changed` after the mirror took in any change, for the life of the
  // connection; once more when the connection is lost (the mirror is then
  // empty).
  virtual void onChange(std::function<void()> changed) = 0;
  // While the returned token lives, audio reaches its callbacks as soon as it
  // arrives, without batching: a stream whose first arrival anchors it in
  // time holds one until then.
  virtual std::shared_ptr<void> prompt() = 0;
  // Connects a record stream and waits until it records (then the stream) or
  // fails (nothing, with the reason in `why`). `onEnd` is called at most once.
  virtual std::unique_ptr<RecordStream> record(const StreamOptions& options,
                                               RecordStream::OnData onData,
                                               RecordStream::OnEnd onEnd, std::string* why) = 0;
  // Starts tapping `sink`; nothing when there is no such sink or it cannot
  // be recorded (`why`). `onEnd` is called when the sink goes away.
  virtual std::unique_ptr<Tap> tap(const std::string& sink, Tap::Excluded excluded,
                                   Tap::OnBuffer onBuffer, std::function<void()> onEnd,
                                   std::string* why) = 0;
};

// Gives the process's connection: the same object while it lives, a new one
// after the server went away and answers again, nothing while no server
// answers.
using ConnectionSource = std::function<std::shared_ptr<Connection>()>;

}  // namespace tavlo::server
