// The tap: a sink's sound without excluded processes, from monitor streams
// mixed on one timeline.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/pulse/pulse.h"
#include "platform/tap_feeds.h"

namespace tavlo::pulse {
namespace {

// A new stream's first chunks wait this long, until its clock has seen
// enough arrivals to say when they were heard; then they are placed.
constexpr int64_t kSettleNs = 100'000'000;
constexpr double kTickSeconds = 0.05;

}  // namespace

struct Tap::State : std::enable_shared_from_this<Tap::State> {
  std::shared_ptr<Connection> conn;
  std::string monitorSource;
  uint32_t sinkIndex = 0;
  double rate = 0;
  uint32_t channels = 0;
  OnBuffer onBuffer;
  std::function<void()> onEnd;
  std::unique_ptr<Mixer> mixer;
  std::unique_ptr<TapFeeds<RecordStream>> feeds;
  bool alive = true;
  bool ended = false;
  std::vector<float> scratch;

  // The first chunks of a stream whose clock has not settled yet.
  struct Held {
    int64_t since = 0;                                           // arrival of the first
    std::vector<std::pair<int64_t, std::vector<float>>> chunks;  // first frame, samples
  };
  std::map<int, Held> held;
  std::set<int> settled;

  // Frames of a stream, in the tap's channel count, onto the timeline.
  void add(int id, const Chunk& c) {
    if (!alive || !c.heardNs || c.frames == 0) return;
    const float* data = c.data;
    if (!data || c.channels != channels) {
      scratch.assign(size_t(c.frames) * channels, 0.0f);
      if (data) {
        for (uint32_t f = 0; f < c.frames; ++f)
          for (uint32_t ch = 0; ch < channels; ++ch)
            scratch[size_t(f) * channels + ch] = data[size_t(f) * c.channels + ch % c.channels];
      }
      data = scratch.data();
    }
    if (!settled.count(id)) {
      Held& h = held[id];
      if (h.chunks.empty()) h.since = monotonicNs();
      h.chunks.emplace_back(c.frame, std::vector<float>(data, data + size_t(c.frames) * channels));
      if (monotonicNs() - h.since >= kSettleNs) settle(id);
      return;
    }
    mixer->add(id, data, c.frames, *c.heardNs);
  }

  // Places the held chunks of `id` by the stream's settled clock; the
  // stream's later frames follow them by its frame count.
  void settle(int id) {
    settled.insert(id);
    auto it = held.find(id);
    if (it == held.end()) return;
    Held h = std::move(it->second);
    held.erase(it);
    const RecordStream* s = feeds->streamOf(id);
    for (auto& [frame, samples] : h.chunks) {
      auto heard = s ? s->heardAt(frame) : std::nullopt;
      if (heard) mixer->add(id, samples.data(), uint32_t(samples.size() / channels), *heard);
    }
  }

  // Records sink input `sinkInput` of the monitor, or the whole monitor.
  std::unique_ptr<RecordStream> start(std::optional<uint64_t> sinkInput, int id) {
    StreamOptions o;
    o.source = monitorSource;
    if (sinkInput) o.sinkInput = uint32_t(*sinkInput);
    o.rate = rate;
    o.channels = channels;
    o.name = sinkInput ? "tavlo tap stream" : "tavlo tap";
    std::weak_ptr<State> weak = weak_from_this();
    auto onData = [weak, id](const Chunk& c) {
      if (auto s = weak.lock()) s->add(id, c);
    };
    // A sink input's stream ends with it ("Entity killed"): normal. Without
    // the whole monitor (its sink went away) there is nothing to record.
    auto onEnd = [weak, id](const std::string&) {
      auto s = weak.lock();
      if (s && s->alive && s->feeds->ended(id)) s->end();
    };
    return RecordStream::begin(conn, o, onData, onEnd);
  }

  void end() {
    if (ended) return;
    ended = true;
    if (onEnd) onEnd();
  }

  // Brings the recorded streams in line with the sink inputs playing now.
  void reconsider() {
    if (!alive || ended) return;
    std::vector<TapFeeds<RecordStream>::Playing> onSink;
    for (auto& [index, si] : conn->snapshot().sinkInputs)
      if (si.sink == sinkIndex) onSink.push_back({index, si.pid, index});
    feeds->reconsider(onSink, monotonicNs());
  }

  // Delivers what is mixed and closes retired streams past their end.
  bool tick() {
    if (!alive) return false;
    int64_t now = monotonicNs();
    std::vector<int> due;
    for (auto& [id, h] : held)
      if (now - h.since >= kSettleNs) due.push_back(id);
    for (int id : due) settle(id);
    if (!ended) {
      while (auto block = mixer->take(now - int64_t(kDelaySeconds * 1e9)))
        if (onBuffer)
          onBuffer(block->samples.data(), block->frames, channels, rate, block->heardNs);
    }
    feeds->sweep([this](int id) {
      settle(id);
      held.erase(id);
      settled.erase(id);
    });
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
  if (dev->monitorSource.empty()) return fail("the sink " + sink + " has no monitor");

  std::unique_ptr<Tap> tap(new Tap());
  tap->conn_ = conn;
  tap->rate_ = dev->rate;
  tap->channels_ = dev->channels;
  tap->sinkIndex_ = dev->index;
  auto st = std::make_shared<State>();
  st->conn = conn;
  st->monitorSource = dev->monitorSource;
  st->sinkIndex = dev->index;
  st->rate = dev->rate;
  st->channels = dev->channels;
  st->onBuffer = std::move(onBuffer);
  st->onEnd = std::move(onEnd);
  st->mixer = std::make_unique<Mixer>(st->channels, st->rate, monotonicNs());
  State* raw = st.get();
  st->feeds = std::make_unique<TapFeeds<RecordStream>>(
      *st->mixer, std::move(excluded),
      [raw](std::optional<uint64_t> sinkInput, int id) { return raw->start(sinkInput, id); });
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
      if (kind == Kind::sinkInput) {
        if (change == Change::removed) s->feeds->forget(index);
        s->reconsider();
      }
    });
    st->reconsider();
    conn->every(kTickSeconds, [weak] {
      auto s = weak.lock();
      return s && s->tick();
    });
    // Wait for the first streams to record (or fail).
    conn->waitLocked([&] {
      for (const RecordStream* s : st->feeds->current())
        if (!s->ready() && !s->ended()) return false;
      return true;
    });
    const RecordStream* whole = st->feeds->whole();
    if (!st->feeds->perStream() && (!whole || !whole->ready())) {
      ok = false;
      reason = "the monitor of " + sink + " can't be recorded";
    }
  });
  if (!ok) return fail(reason);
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

bool Tap::wholeMonitor() const {
  bool whole = false;
  conn_->locked([&] { whole = !state_->feeds->perStream(); });
  return whole;
}

}  // namespace tavlo::pulse
