// The tap over libpipewire: the shared tap on capture streams, each of one
// stream node playing on the sink, or of the sink's own sound.
#include "platform/pipewire/pipewire.h"

namespace tavlo::pw {
namespace {

// How long after being heard mixed frames are delivered.
constexpr double kDelaySeconds = 0.2;

}  // namespace

std::optional<soundserver::TapPlan> tapPlan(std::shared_ptr<Connection> conn, const Device& dev,
                                            std::string* why) {
  const std::string& sink = dev.name;
  if (!(dev.rate > 0) || dev.channels == 0) {
    *why = "no format for the sink " + sink;
    return std::nullopt;
  }
  soundserver::TapPlan p;
  p.sinkIndex = dev.index;
  p.rate = dev.rate;
  p.channels = dev.channels;
  // PipeWire stamps each chunk with the graph clock: nothing to settle.
  p.settleNs = 0;
  p.delaySeconds = kDelaySeconds;
  p.unrecordable = "the sound of " + sink + " can't be captured";
  // The tap holds the connection, so the plan may too.
  p.playing = [conn, sinkIndex = dev.index] {
    std::vector<soundserver::TapPlan::Feeds::Playing> out;
    for (auto& [index, node] : conn->snapshot().playing)
      if (node.sink == sinkIndex) out.push_back({index, node.pid, node.serial});
    return out;
  };
  // Captures stream node `key` (its serial), or what the sink plays; every
  // stream in the sink's channels.
  StreamOptions o;
  o.rate = dev.rate;
  o.channels = dev.channels;
  o.positions = dev.positions;
  p.record = [conn, o, sinkSerial = dev.serial](std::optional<uint64_t> key,
                                                RecordStream::OnData onData,
                                                RecordStream::OnEnd onEnd) {
    StreamOptions one = o;
    one.source = std::to_string(key ? *key : sinkSerial);
    one.captureSink = !key;
    one.name = key ? "tavlo tap stream" : "tavlo tap";
    return std::unique_ptr<soundserver::Stream>(
        RecordStream::begin(conn, one, std::move(onData), std::move(onEnd)));
  };
  // Mixed right after the captured audio arrived: one wakeup for both.
  p.repeat = [conn](std::function<bool()> tick) { conn->afterEachBatch(std::move(tick)); };
  return p;
}

}  // namespace tavlo::pw
