// The tap over libpulse: the shared tap on monitor streams, each following
// one sink input of the sink's monitor, or the whole monitor.
#include "platform/pulse/pulse.h"

namespace tavlo::pulse {
namespace {

// A new stream's first chunks wait this long, until its clock has seen
// enough arrivals to say when they were heard; then they are placed.
constexpr int64_t kSettleNs = 100'000'000;
constexpr double kTickSeconds = 0.05;
// How long after being heard mixed frames are delivered.
constexpr double kDelaySeconds = 0.15;

}  // namespace

std::optional<soundserver::TapPlan> tapPlan(std::shared_ptr<Connection> conn, const Device& dev,
                                            std::string* why) {
  const std::string& sink = dev.name;
  if (dev.monitorSource.empty()) {
    *why = "the sink " + sink + " has no monitor";
    return std::nullopt;
  }
  soundserver::TapPlan p;
  p.sinkIndex = dev.index;
  p.rate = dev.rate;
  p.channels = dev.channels;
  p.settleNs = kSettleNs;
  p.delaySeconds = kDelaySeconds;
  p.unrecordable = "the monitor of " + sink + " can't be recorded";
  // The tap holds the connection, so the plan may too.
  uint32_t sinkIndex = dev.index;
  p.playing = [conn, sinkIndex] {
    std::vector<soundserver::TapPlan::Feeds::Playing> out;
    for (auto& [index, si] : conn->snapshot().sinkInputs)
      if (si.sink == sinkIndex) out.push_back({index, si.pid, index});
    return out;
  };
  // Records sink input `key` of the monitor, or the whole monitor.
  StreamOptions o;
  o.source = dev.monitorSource;
  o.rate = dev.rate;
  o.channels = dev.channels;
  p.record = [conn, o](std::optional<uint64_t> key, RecordStream::OnData onData,
                       RecordStream::OnEnd onEnd) -> std::unique_ptr<soundserver::Stream> {
    StreamOptions one = o;
    if (key) one.sinkInput = uint32_t(*key);
    one.name = key ? "tavlo tap stream" : "tavlo tap";
    return RecordStream::begin(conn, one, std::move(onData), std::move(onEnd));
  };
  p.repeat = [conn](std::function<bool()> tick) { conn->every(kTickSeconds, std::move(tick)); };
  return p;
}

}  // namespace tavlo::pulse
