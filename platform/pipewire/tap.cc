// The tap: a sink's sound without excluded processes, from capture streams
// mixed on one timeline.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/pipewire/pipewire.h"
#include "platform/tap_feeds.h"

namespace tavlo::pw {

struct Tap::State : std::enable_shared_from_this<Tap::State> {
  std::shared_ptr<Connection> conn;
  uint64_t sinkSerial = 0;
  uint32_t sinkIndex = 0;
  double rate = 0;
  uint32_t channels = 0;
  std::vector<std::string> positions;
  OnBuffer onBuffer;
  std::function<void()> onEnd;
  std::unique_ptr<Mixer> mixer;
  std::unique_ptr<TapFeeds<RecordStream>> feeds;
  bool alive = true;
  bool ended = false;

  void add(int id, const Chunk& c) {
    if (!alive || !c.heardNs || c.frames == 0) return;
    // Every stream is asked for the sink's channels.
    if (c.channels != channels) return;
    mixer->add(id, c.data, c.frames, *c.heardNs);
  }

  // Captures stream node `serial`, or the sink's own sound.
  std::unique_ptr<RecordStream> start(std::optional<uint64_t> serial, int id) {
    StreamOptions o;
    o.target = std::to_string(serial ? *serial : sinkSerial);
    o.captureSink = !serial;
    o.rate = rate;
    o.channels = channels;
    o.positions = positions;
    o.name = serial ? "tavlo tap stream" : "tavlo tap";
    std::weak_ptr<State> weak = weak_from_this();
    auto onData = [weak, id](const Chunk& c) {
      if (auto s = weak.lock()) s->add(id, c);
    };
    auto onEnd = [weak, id](const std::string&) {
      auto s = weak.lock();
      // Without the sink's own sound (the sink went away) there is nothing
      // to capture; a stream node's capture ends with it: normal.
      if (s && s->alive && s->feeds->ended(id)) s->end();
    };
    return RecordStream::begin(conn, o, onData, onEnd);
  }

  void end() {
    if (ended) return;
    ended = true;
    if (onEnd) onEnd();
  }

  // Brings the captured streams in line with the stream nodes playing now.
  void reconsider() {
    if (!alive || ended) return;
    std::vector<TapFeeds<RecordStream>::Playing> onSink;
    for (auto& [index, p] : conn->snapshot().playing)
      if (p.sink == sinkIndex) onSink.push_back({index, p.pid, p.serial});
    feeds->reconsider(onSink, monotonicNs());
  }

  // Delivers what is mixed and closes retired streams past their end.
  bool tick() {
    if (!alive) return false;
    if (!ended) {
      int64_t until = monotonicNs() - int64_t(kDelaySeconds * 1e9);
      while (auto block = mixer->take(until))
        if (onBuffer)
          onBuffer(block->samples.data(), block->frames, channels, rate, block->heardNs);
    }
    feeds->sweep(nullptr);
    return true;
  }
};

std::unique_ptr<Tap> Tap::open(std::shared_ptr<Connection> conn, const std::string& sink,
                               Excluded excluded, OnBuffer onBuffer, std::function<void()> onEnd,
                               std::string* why) {
  auto fail = [why](const std::string& reason) -> std::unique_ptr<Tap> {
    if (why) *why = reason;
    return nullptr;
  };
  if (!conn || conn->onOwnThread()) return fail("no sound server");
  Snapshot snap = conn->snapshot();
  const Device* dev = snap.sinkNamed(sink);
  if (!dev) return fail("no sink " + sink);
  if (!(dev->rate > 0) || dev->channels == 0) return fail("no format for the sink " + sink);

  std::unique_ptr<Tap> tap(new Tap());
  tap->conn_ = conn;
  tap->rate_ = dev->rate;
  tap->channels_ = dev->channels;
  tap->sinkIndex_ = dev->index;
  auto st = std::make_shared<State>();
  st->conn = conn;
  st->sinkSerial = dev->serial;
  st->sinkIndex = dev->index;
  st->rate = dev->rate;
  st->channels = dev->channels;
  st->positions = dev->positions;
  st->onBuffer = std::move(onBuffer);
  st->onEnd = std::move(onEnd);
  st->mixer = std::make_unique<Mixer>(st->channels, st->rate, monotonicNs());
  State* raw = st.get();
  st->feeds = std::make_unique<TapFeeds<RecordStream>>(
      *st->mixer, std::move(excluded),
      [raw](std::optional<uint64_t> serial, int id) { return raw->start(serial, id); });
  tap->state_ = st;

  std::weak_ptr<State> weak = st;
  std::string reason;
  bool ok = true;
  conn->locked([&] {
    tap->listener_ = conn->addListener([weak](Kind kind, Change change, uint32_t index) {
      auto s = weak.lock();
      if (!s || !s->alive) return;
      if (kind == Kind::sink && change == Change::removed && index == s->sinkIndex) s->end();
      if (kind == Kind::server && change == Change::removed) s->end();
      if (kind == Kind::playing) {
        if (change == Change::removed) s->feeds->forget(index);
        s->reconsider();
      }
    });
    st->reconsider();
    // Mixed right after the captured audio arrived: one wakeup for both.
    conn->afterEachBatch([weak] {
      auto s = weak.lock();
      return s && s->tick();
    });
    // Wait for the first streams to capture (or fail).
    conn->waitLocked([&] {
      for (const RecordStream* s : st->feeds->current())
        if (!s->ready() && !s->ended()) return false;
      return true;
    });
    const RecordStream* whole = st->feeds->whole();
    if (!st->feeds->perStream() && (!whole || !whole->ready())) {
      ok = false;
      reason = "the sound of " + sink + " can't be captured";
    }
  });
  if (!ok) {
    tap.reset();
    return fail(reason);
  }
  return tap;
}

Tap::~Tap() {
  if (!state_) return;
  auto st = state_;
  conn_->locked([&] {
    conn_->removeListener(listener_);
    st->alive = false;
    st->feeds->clear();
  });
}

std::set<uint32_t> Tap::followed() const {
  std::set<uint32_t> out;
  conn_->locked([&] { out = state_->feeds->followed(); });
  return out;
}

bool Tap::wholeSink() const {
  bool whole = false;
  conn_->locked([&] { whole = !state_->feeds->perStream(); });
  return whole;
}

}  // namespace tavlo::pw
