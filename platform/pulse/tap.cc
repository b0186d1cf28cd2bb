// The tap: a sink's sound without excluded processes, from monitor streams
// mixed on one timeline.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/pulse/pulse.h"

namespace tavlo::pulse {
namespace {

// Where a whole-monitor stream's part ends when the tap switches to
// per-stream recording: a little before the excluded stream appeared.
constexpr int64_t kCutEarlyNs = 20'000'000;
// Where a new whole-monitor stream's part starts: late enough that it has
// connected by then.
constexpr int64_t kMonitorLeadNs = 80'000'000;
constexpr double kTickSeconds = 0.05;
// A new stream's first chunks wait this long, until its clock has seen
// enough arrivals to say when they were heard; then they are placed.
constexpr int64_t kSettleNs = 100'000'000;

// A recorded stream and its source id in the mixer.
struct Feed {
  int id = 0;
  std::unique_ptr<RecordStream> stream;
};

}  // namespace

struct Tap::State : std::enable_shared_from_this<Tap::State> {
  std::shared_ptr<Connection> conn;
  std::string sink;
  std::string monitorSource;
  uint32_t sinkIndex = 0;
  double rate = 0;
  uint32_t channels = 0;
  Excluded excluded;
  OnBuffer onBuffer;
  std::function<void()> onEnd;
  std::unique_ptr<Mixer> mixer;

  bool alive = true;
  bool ended = false;
  bool perInput = false;
  int nextId = 1;
  Feed monitor;                       // the whole monitor, in whole-monitor mode
  std::map<uint32_t, Feed> inputs;    // by sink input, in per-stream mode
  std::vector<Feed> retiring;         // cut off; closed once past their end
  std::map<uint32_t, bool> verdicts;  // sink input: excluded
  std::vector<float> scratch;

  // The first chunks of a stream whose clock has not settled yet.
  struct Held {
    int64_t since = 0;                                           // arrival of the first
    std::vector<std::pair<int64_t, std::vector<float>>> chunks;  // first frame, samples
  };
  std::map<int, Held> held;
  std::set<int> settled;

  bool isExcluded(const SinkInput& si) {
    auto it = verdicts.find(si.index);
    if (it != verdicts.end()) return it->second;
    bool out = si.pid > 0 && excluded && excluded(si.pid);
    verdicts[si.index] = out;
    return out;
  }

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

  const RecordStream* streamOf(int id) const {
    if (monitor.id == id) return monitor.stream.get();
    for (auto& [_, f] : inputs)
      if (f.id == id) return f.stream.get();
    for (auto& f : retiring)
      if (f.id == id) return f.stream.get();
    return nullptr;
  }

  // Places the held chunks of `id` by the stream's settled clock.
  void settle(int id) {
    settled.insert(id);
    auto it = held.find(id);
    if (it == held.end()) return;
    Held h = std::move(it->second);
    held.erase(it);
    const RecordStream* s = streamOf(id);
    for (auto& [frame, samples] : h.chunks) {
      auto heard = s ? s->heardAt(frame) : std::nullopt;
      if (heard) mixer->add(id, samples.data(), uint32_t(samples.size() / channels), *heard);
    }
  }

  Feed start(std::optional<uint32_t> sinkInput, std::optional<int64_t> from) {
    StreamOptions o;
    o.source = monitorSource;
    o.sinkInput = sinkInput;
    o.rate = rate;
    o.channels = channels;
    o.name = sinkInput ? "tavlo tap stream" : "tavlo tap";
    Feed feed;
    feed.id = nextId++;
    if (from) mixer->setFrom(feed.id, *from);
    std::weak_ptr<State> weak = weak_from_this();
    int id = feed.id;
    auto onData = [weak, id](const Chunk& c) {
      if (auto s = weak.lock()) s->add(id, c);
    };
    auto onEnd = [weak, id, sinkInput](const std::string&) {
      auto s = weak.lock();
      if (!s || !s->alive) return;
      if (!sinkInput) {
        // Without the whole monitor (its sink went away) there is nothing
        // to record.
        if (s->monitor.id == id) s->end();
        return;
      }
      // A sink input's stream ends with it ("Entity killed"): normal.
      s->retire(*sinkInput, std::nullopt);
    };
    feed.stream = RecordStream::begin(conn, o, onData, onEnd);
    return feed;
  }

  // Stops following sink input `index`: at once, or once the timeline
  // reaches `until`.
  void retire(uint32_t index, std::optional<int64_t> until) {
    auto it = inputs.find(index);
    if (it == inputs.end()) return;
    Feed feed = std::move(it->second);
    inputs.erase(it);
    mixer->setUntil(feed.id, until.value_or(mixer->reached(feed.id).value_or(mixer->taken())));
    retiring.push_back(std::move(feed));
  }

  void end() {
    if (ended) return;
    ended = true;
    if (onEnd) onEnd();
  }

  // Brings the recorded streams in line with the sink inputs now playing.
  void reconsider() {
    if (!alive || ended) return;
    Snapshot snap = conn->snapshot();
    bool anyExcluded = false;
    std::vector<uint32_t> wanted;
    for (auto& [index, si] : snap.sinkInputs) {
      if (si.sink != sinkIndex) continue;
      if (isExcluded(si))
        anyExcluded = true;
      else
        wanted.push_back(index);
    }
    int64_t now = monotonicNs();
    if (anyExcluded && !perInput) {
      // Cut the whole monitor just before the excluded stream could play.
      perInput = true;
      int64_t cut = mixer->position(now - kCutEarlyNs);
      if (monitor.stream) {
        mixer->setUntil(monitor.id, cut);
        retiring.push_back(std::move(monitor));
        monitor = Feed();
      }
      for (uint32_t index : wanted) inputs[index] = start(index, cut);
    } else if (!anyExcluded && perInput) {
      perInput = false;
      int64_t from = mixer->position(now + kMonitorLeadNs);
      monitor = start(std::nullopt, from);
      std::vector<uint32_t> followed;
      for (auto& [index, _] : inputs) followed.push_back(index);
      for (uint32_t index : followed) retire(index, from);
    } else if (!perInput && !monitor.stream) {
      monitor = start(std::nullopt, std::nullopt);
    }
    if (!perInput) return;
    for (uint32_t index : wanted)
      if (!inputs.count(index)) inputs[index] = start(index, std::nullopt);
    // Streams that moved to another sink end here.
    std::vector<uint32_t> gone;
    for (auto& [index, _] : inputs)
      if (std::find(wanted.begin(), wanted.end(), index) == wanted.end()) gone.push_back(index);
    for (uint32_t index : gone) retire(index, std::nullopt);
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
    std::erase_if(retiring, [&](Feed& f) {
      auto until = mixer->until(f.id);
      bool done = f.stream->ended() || !until || mixer->taken() >= *until ||
                  mixer->reached(f.id).value_or(0) >= *until;
      if (done) {
        settle(f.id);
        mixer->remove(f.id);
        held.erase(f.id);
        settled.erase(f.id);
      }
      return done;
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
  st->sink = sink;
  st->monitorSource = dev->monitorSource;
  st->sinkIndex = dev->index;
  st->rate = dev->rate;
  st->channels = dev->channels;
  st->excluded = std::move(excluded);
  st->onBuffer = std::move(onBuffer);
  st->onEnd = std::move(onEnd);
  st->mixer = std::make_unique<Mixer>(st->channels, st->rate, monotonicNs());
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
        if (change == Change::removed) s->verdicts.erase(index);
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
      auto& m = st->monitor.stream;
      if (m && !m->ready() && !m->ended()) return false;
      for (auto& [_, f] : st->inputs)
        if (!f.stream->ready() && !f.stream->ended()) return false;
      return true;
    });
    if (!st->perInput && (!st->monitor.stream || !st->monitor.stream->ready())) {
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
    st->monitor = Feed();
    st->inputs.clear();
    st->retiring.clear();
  });
}

std::set<uint32_t> Tap::followed() const {
  std::set<uint32_t> out;
  conn_->locked([&] {
    for (auto& [index, _] : state_->inputs) out.insert(index);
  });
  return out;
}

bool Tap::wholeMonitor() const {
  bool whole = false;
  conn_->locked([&] { whole = !state_->perInput; });
  return whole;
}

}  // namespace tavlo::pulse
