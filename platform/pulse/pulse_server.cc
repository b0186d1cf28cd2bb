#include "platform/pulse/pulse_server.h"

#include <pulse/pulseaudio.h>

#include "platform/pulse/pulse.h"
#include "platform/server_wrap.h"

namespace tavlo::pulse {
namespace {

server::Position positionOf(int p) {
  switch (p) {
    case PA_CHANNEL_POSITION_INVALID:
      return server::Position::unknown;
    case PA_CHANNEL_POSITION_FRONT_LEFT:
    case PA_CHANNEL_POSITION_REAR_LEFT:
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
    case PA_CHANNEL_POSITION_SIDE_LEFT:
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return server::Position::left;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_REAR_RIGHT:
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return server::Position::right;
    case PA_CHANNEL_POSITION_LFE:
      return server::Position::lfe;
    default:
      return p < 0 ? server::Position::unknown : server::Position::middle;
  }
}

server::Device deviceOf(const Device& d) {
  server::Device out{d.name, d.description, d.rate, d.channels, {}, d.monitor};
  for (int p : d.positions) out.positions.push_back(positionOf(p));
  return out;
}

class PulseServer final : public server::Connection {
 public:
  explicit PulseServer(std::shared_ptr<pulse::Connection> conn) : conn_(std::move(conn)) {}

  server::Snapshot snapshot() const override {
    Snapshot s = conn_->snapshot();
    server::Snapshot out;
    out.connected = s.connected;
    out.defaultSink = s.defaultSink;
    out.defaultSource = s.defaultSource;
    for (auto& [_, d] : s.sinks) out.sinks.push_back(deviceOf(d));
    for (auto& [_, d] : s.sources) out.sources.push_back(deviceOf(d));
    for (auto& [_, si] : s.sinkInputs) out.players.push_back(server::Player{si.pid});
    return out;
  }

  void onChange(std::function<void()> changed) override {
    conn_->addListener([changed](Kind, Change, uint32_t) { changed(); });
  }

  std::shared_ptr<void> prompt() override { return conn_->prompt(); }

  std::unique_ptr<server::RecordStream> record(const server::StreamOptions& options,
                                               server::RecordStream::OnData onData,
                                               server::RecordStream::OnEnd onEnd,
                                               std::string* why) override {
    StreamOptions o;
    o.source = options.source;
    o.rate = options.rate;
    o.channels = options.channels;
    o.fragmentMs = options.fragmentMs;
    o.name = options.name;
    auto stream = pulse::RecordStream::open(conn_, o, std::move(onData), std::move(onEnd), why);
    if (!stream) return nullptr;
    return std::make_unique<server::OwnedStream<pulse::RecordStream>>(std::move(stream));
  }

  std::unique_ptr<server::Tap> tap(const std::string& sink, server::Tap::Excluded excluded,
                                   server::Tap::OnBuffer onBuffer, std::function<void()> onEnd,
                                   std::string* why) override {
    auto tap = pulse::Tap::open(conn_, sink, std::move(excluded), std::move(onBuffer),
                                std::move(onEnd), why);
    if (!tap) return nullptr;
    return std::make_unique<server::OwnedTap<pulse::Tap>>(std::move(tap));
  }

 private:
  std::shared_ptr<pulse::Connection> conn_;
};

}  // namespace

server::ConnectionSource sharedServer() {
  return server::wrapping<PulseServer, Connection>(&Connection::shared);
}

}  // namespace tavlo::pulse
