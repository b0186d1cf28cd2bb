#include "platform/pipewire/pipewire_server.h"

#include <set>

#include "platform/pipewire/pipewire.h"
#include "platform/server_wrap.h"

namespace tavlo::pw {
namespace {

server::Position positionOf(const std::string& name) {
  static const std::set<std::string> left = {"FL",  "RL",  "SL",  "FLC", "RLC",  "TFL",
                                             "TRL", "TSL", "FLW", "FLH", "TFLC", "BLC"};
  static const std::set<std::string> right = {"FR",  "RR",  "SR",  "FRC", "RRC",  "TFR",
                                              "TRR", "TSR", "FRW", "FRH", "TFRC", "BRC"};
  static const std::set<std::string> lfe = {"LFE", "LFE2", "LLFE", "RLFE"};
  if (left.count(name)) return server::Position::left;
  if (right.count(name)) return server::Position::right;
  if (lfe.count(name)) return server::Position::lfe;
  if (name.empty() || name == "UNK" || name == "NA") return server::Position::unknown;
  return server::Position::middle;  // MONO, FC, RC, TC and the rest
}

server::Device deviceOf(const Device& d) {
  server::Device out{d.name, d.description, d.rate, d.channels, {}, false};
  for (const std::string& p : d.positions) out.positions.push_back(positionOf(p));
  return out;
}

class PipeWireServer final : public server::Connection {
 public:
  explicit PipeWireServer(std::shared_ptr<pw::Connection> conn) : conn_(std::move(conn)) {}

  server::Snapshot snapshot() const override {
    Snapshot s = conn_->snapshot();
    server::Snapshot out;
    out.connected = s.connected;
    out.defaultSink = s.defaultSink;
    out.defaultSource = s.defaultSource;
    for (auto& [_, d] : s.sinks) out.sinks.push_back(deviceOf(d));
    for (auto& [_, d] : s.sources) out.sources.push_back(deviceOf(d));
    for (auto& [_, p] : s.playing) out.players.push_back(server::Player{p.pid});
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
    o.target = options.source;
    o.rate = options.rate;
    o.channels = options.channels;
    o.name = options.name;
    auto stream = pw::RecordStream::open(conn_, o, std::move(onData), std::move(onEnd), why);
    if (!stream) return nullptr;
    return std::make_unique<server::OwnedStream<pw::RecordStream>>(std::move(stream));
  }

  std::unique_ptr<server::Tap> tap(const std::string& sink, server::Tap::Excluded excluded,
                                   server::Tap::OnBuffer onBuffer, std::function<void()> onEnd,
                                   std::string* why) override {
    auto tap =
        pw::Tap::open(conn_, sink, std::move(excluded), std::move(onBuffer), std::move(onEnd), why);
    if (!tap) return nullptr;
    return std::make_unique<server::OwnedTap<pw::Tap>>(std::move(tap));
  }

 private:
  std::shared_ptr<pw::Connection> conn_;
};

}  // namespace

server::ConnectionSource sharedServer() {
  return server::wrapping<PipeWireServer, Connection>(&Connection::shared);
}

}  // namespace tavlo::pw
