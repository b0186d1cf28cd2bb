// The tap: a sink's sound without excluded processes, from capture streams
// mixed on one timeline.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/pipewire/pipewire.h"

namespace tavlo::pw {
namespace {

// Where the whole sink's part ends when the tap switches to capturing
// stream by stream: a little before the excluded stream appeared.
constexpr int64_t kCutEarlyNs = 20'000'000;
// Where a new whole-sink stream's part starts: late enough that it has
// been linked by then.
constexpr int64_t kSinkLeadNs = 80'000'000;

// A captured stream and its source id in the mixer.
struct Feed {
  int id = 0;
  std::unique_ptr<RecordStream> stream;
};

}  // namespace

struct Tap::State : std::enable_shared_from_this<Tap::State> {
  std::shared_ptr<Connection> conn;
  std::string sink;
  uint64_t sinkSerial = 0;
  uint32_t sinkIndex = 0;
  double rate = 0;
  uint32_t channels = 0;
  std::vector<std::string> positions;
  Excluded excluded;
  OnBuffer onBuffer;
  std::function<void()> onEnd;
  std::unique_ptr<Mixer> mixer;

  bool alive = true;
  bool ended = false;
  bool perStream = false;
  int nextId = 1;
  Feed whole;                         // the sink's own sound, in whole-sink mode
  std::map<uint32_t, Feed> streams;   // by stream node, in per-stream mode
  std::vector<Feed> retiring;         // cut off; closed once past their end
  std::map<uint32_t, bool> verdicts;  // stream node: excluded

  bool isExcluded(const Playing& p) {
    auto it = verdicts.find(p.index);
    if (it != verdicts.end()) return it->second;
    bool out = p.pid > 0 && excluded && excluded(p.pid);
    verdicts[p.index] = out;
    return out;
  }

  void add(int id, const Chunk& c) {
    if (!alive || !c.heardNs || c.frames == 0) return;
    // Every stream is asked for the sink's channels.
    if (c.channels != channels) return;
    mixer->add(id, c.data, c.frames, *c.heardNs);
  }

  Feed start(std::optional<uint64_t> node, std::optional<int64_t> from) {
    StreamOptions o;
    o.target = std::to_string(node ? *node : sinkSerial);
    o.captureSink = !node;
    o.rate = rate;
    o.channels = channels;
    o.positions = positions;
    o.name = node ? "tavlo tap stream" : "tavlo tap";
    Feed feed;
    feed.id = nextId++;
    if (from) mixer->setFrom(feed.id, *from);
    std::weak_ptr<State> weak = weak_from_this();
    int id = feed.id;
    auto onData = [weak, id](const Chunk& c) {
      if (auto s = weak.lock()) s->add(id, c);
    };
    auto onEnd = [weak, id](const std::string&) {
      auto s = weak.lock();
      if (!s || !s->alive) return;
      // Without the sink's own sound (the sink went away) there is nothing
      // to capture; a stream node's capture ends with it: normal.
      if (s->whole.id == id) {
        s->end();
        return;
      }
      for (auto& [index, f] : s->streams)
        if (f.id == id) {
          s->retire(index, std::nullopt);
          break;
        }
    };
    feed.stream = RecordStream::begin(conn, o, onData, onEnd);
    return feed;
  }

  // Stops following stream node `index`: at once, or once the timeline
  // reaches `until`.
  void retire(uint32_t index, std::optional<int64_t> until) {
    auto it = streams.find(index);
    if (it == streams.end()) return;
    Feed feed = std::move(it->second);
    streams.erase(it);
    mixer->setUntil(feed.id, until.value_or(mixer->reached(feed.id).value_or(mixer->taken())));
    retiring.push_back(std::move(feed));
  }

  void end() {
    if (ended) return;
    ended = true;
    if (onEnd) onEnd();
  }

  // Brings the captured streams in line with the stream nodes playing now.
  void reconsider() {
    if (!alive || ended) return;
    Snapshot snap = conn->snapshot();
    bool anyExcluded = false;
    std::map<uint32_t, uint64_t> wanted;  // node: serial
    for (auto& [index, p] : snap.playing) {
      if (p.sink != sinkIndex) continue;
      if (isExcluded(p))
        anyExcluded = true;
      else
        wanted[index] = p.serial;
    }
    int64_t now = monotonicNs();
    if (anyExcluded && !perStream) {
      // Cut the sink's own sound just before the excluded stream could play.
      perStream = true;
      int64_t cut = mixer->position(now - kCutEarlyNs);
      if (whole.stream) {
        mixer->setUntil(whole.id, cut);
        retiring.push_back(std::move(whole));
        whole = Feed();
      }
      for (auto& [index, serial] : wanted) streams[index] = start(serial, cut);
    } else if (!anyExcluded && perStream) {
      perStream = false;
      int64_t from = mixer->position(now + kSinkLeadNs);
      whole = start(std::nullopt, from);
      std::vector<uint32_t> followed;
      for (auto& [index, _] : streams) followed.push_back(index);
      for (uint32_t index : followed) retire(index, from);
    } else if (!perStream && !whole.stream) {
      whole = start(std::nullopt, std::nullopt);
    }
    if (!perStream) return;
    for (auto& [index, serial] : wanted)
      if (!streams.count(index)) streams[index] = start(serial, std::nullopt);
    // Streams that moved to another sink end here.
    std::vector<uint32_t> gone;
    for (auto& [index, _] : streams)
      if (!wanted.count(index)) gone.push_back(index);
    for (uint32_t index : gone) retire(index, std::nullopt);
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
    std::erase_if(retiring, [&](Feed& f) {
      auto until = mixer->until(f.id);
      bool done = f.stream->ended() || !until || mixer->taken() >= *until ||
                  mixer->reached(f.id).value_or(0) >= *until;
      if (done) mixer->remove(f.id);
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
  if (!(dev->rate > 0) || dev->channels == 0) return fail("no format for the sink " + sink);

  std::unique_ptr<Tap> tap(new Tap());
  tap->conn_ = conn;
  tap->rate_ = dev->rate;
  tap->channels_ = dev->channels;
  tap->sinkIndex_ = dev->index;
  auto st = std::make_shared<State>();
  st->conn = conn;
  st->sink = sink;
  st->sinkSerial = dev->serial;
  st->sinkIndex = dev->index;
  st->rate = dev->rate;
  st->channels = dev->channels;
  st->positions = dev->positions;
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
      if (kind == Kind::playing) {
        if (change == Change::removed) s->verdicts.erase(index);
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
      auto& w = st->whole.stream;
      if (w && !w->ready() && !w->ended()) return false;
      for (auto& [_, f] : st->streams)
        if (!f.stream->ready() && !f.stream->ended()) return false;
      return true;
    });
    if (!st->perStream && (!st->whole.stream || !st->whole.stream->ready())) {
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
    st->whole = Feed();
    st->streams.clear();
    st->retiring.clear();
  });
}

std::set<uint32_t> Tap::followed() const {
  std::set<uint32_t> out;
  conn_->locked([&] {
    for (auto& [index, _] : state_->streams) out.insert(index);
  });
  return out;
}

bool Tap::wholeSink() const {
  bool whole = false;
  conn_->locked([&] { whole = !state_->perStream; });
  return whole;
}

}  // namespace tavlo::pw
