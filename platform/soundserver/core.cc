/*
 * Implements the core that the sound-server backends share: the Hub's listener table and prompt
 * counter, the Stream life cycle built on a backend's connect(), the Tap that mixes recorded
 * streams onto one timeline, and the adapters to the server interface. A Tap keeps its working
 * state in a shared Tap::State, which loop callbacks reach only through weak pointers, so a
 * callback that fires after that State is gone does nothing. Audio flows from a backend stream's
 * chunks into State::add, is held there while the stream's clock settles, then goes into the Mixer
 * and leaves through tick() to OnBuffer after plan.delaySeconds. The Tap's public calls take the
 * hub's lock before they touch State.
 */
#include "platform/soundserver/core.h"

#include <time.h>

#include "platform/soundserver/timeline.h"

namespace tavlo::soundserver {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // tv_sec is widened to 64 bits before the multiplication, so whole seconds turn into nanoseconds
  // without overflow, and then the sub-second part is added.
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int Hub::addListener(Listener listener) {
  int id = 0;
  locked([&] {
    // Ids start at 1 and only increase, so removing a stale id cannot drop a newer listener.
    id = nextListener_++;
    listeners_[id] = std::move(listener);
  });
  return id;
}

void Hub::removeListener(int id) {
  locked([&] { listeners_.erase(id); });
}

std::shared_ptr<void> Hub::prompt() {
  // The deleter keeps its own copy of the shared counter, so a token released after the Hub is
  // gone still decrements a live atomic.
  auto prompts = prompts_;
  ++*prompts;
  // The token holds no object, only a deleter: the prompt ends when the last copy of the token is
  // destroyed.
  return std::shared_ptr<void>(nullptr, [prompts](void*) { --*prompts; });
}

void Hub::notify(Kind kind, Change change, uint32_t index) {
  // A copy: listeners may add or remove listeners.
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners)
    if (listeners_.count(id)) fn(kind, change, index);
}

void Stream::start() {
  std::string why;
  bool ok = false;
  hub_->locked([&] { ok = connect(&why); });
  if (ok) return;
  // Reported like any other end, but not from inside this call.
  auto end = std::move(onEnd_);
  onEnd_ = nullptr;
  ended_ = true;
  if (end)
    hub_->every(0, [end, why] {
      end(why);
      return false;
    });
}

bool Stream::startAndWait(std::string* why, const char* unready) {
  std::string reason;
  bool ok = false;
  hub_->locked([&] {
    // A connect failure skips the wait and keeps connect's own reason.
    if (!connect(&reason)) return;
    hub_->waitLocked([this] { return ready_ || ended_; });
    ok = ready_;
    // A stream that ended without recording gets a generic reason. One that neither recorded nor
    // ended, because the wait gave up, gets the backend's `unready` text.
    if (!ok && reason.empty()) reason = ended_ ? "the stream failed" : unready;
  });
  if (!ok && why) *why = reason;
  return ok;
}

void Stream::recording() {
  ready_ = true;
}

void Stream::finish(const std::string& reason) {
  // Only the first end counts: flush() and onEnd_ run at most once per stream, however often the
  // backend reports an end.
  if (ended_) return;
  ended_ = true;
  flush();
  if (onEnd_) onEnd_(reason);
}

struct Tap::State : std::enable_shared_from_this<Tap::State> {
  std::shared_ptr<Hub> hub;
  TapPlan plan;
  OnBuffer onBuffer;
  std::function<void()> onEnd;
  std::unique_ptr<Mixer> mixer;
  std::unique_ptr<TapPlan::Feeds> feeds;
  bool alive = true;
  bool ended = false;
  std::vector<float> scratch;

  // The first chunks of a stream whose clock has not settled yet.
  struct Held {
    int64_t since = 0;                                           // arrival of the first
    std::vector<std::pair<int64_t, std::vector<float>>> chunks;  // first frame, samples
  };
  // Feed ids whose chunks are still waiting for their clock. An entry is removed once its feed
  // settles.
  std::map<int, Held> held;
  // Feed ids whose chunks go straight to the mixer. Sweeping a feed erases its id here, so a
  // reused id has to settle again.
  std::set<int> settled;

  // Frames of a stream, in the tap's channel count, onto the timeline.
  void add(int id, const server::Chunk& c) {
    // A chunk with no heard time cannot be placed on the timeline and is dropped. So is an empty
    // chunk, and every chunk that arrives once the Tap is gone.
    if (!alive || !c.heardNs || c.frames == 0) return;
    const uint32_t channels = plan.channels;
    const float* data = c.data;
    // Tap channel ch takes source channel ch % c.channels. So a mono chunk fills both channels of
    // a stereo tap, and a stereo chunk on a 4-channel tap gives left, right, left, right. A chunk
    // with no data becomes silence.
    if (!data || c.channels != channels) {
      scratch.assign(size_t(c.frames) * channels, 0.0f);
      if (data) {
        for (uint32_t f = 0; f < c.frames; ++f)
          for (uint32_t ch = 0; ch < channels; ++ch)
            scratch[size_t(f) * channels + ch] = data[size_t(f) * c.channels + ch % c.channels];
      }
      data = scratch.data();
    }
    // While settling, each chunk is copied aside, because scratch is reused on the next call. A
    // chunk that arrives once settleNs has passed since the first one settles the stream here. If
    // no such chunk comes, tick() settles the stream.
    if (plan.settleNs > 0 && !settled.count(id)) {
      Held& h = held[id];
      if (h.chunks.empty()) h.since = monotonicNs();
      h.chunks.emplace_back(c.frame, std::vector<float>(data, data + size_t(c.frames) * channels));
      if (monotonicNs() - h.since >= plan.settleNs) settle(id);
      return;
    }
    mixer->add(id, data, c.frames, *c.heardNs);
  }

  // Places the held chunks of `id` by the stream's settled clock; the
  // stream's later frames follow them by its frame count.
  void settle(int id) {
    // The id is marked settled before anything is placed, so later chunks bypass the hold even
    // when nothing was held.
    settled.insert(id);
    auto it = held.find(id);
    if (it == held.end()) return;
    Held h = std::move(it->second);
    held.erase(it);
    const Stream* s = feeds->streamOf(id);
    for (auto& [frame, samples] : h.chunks) {
      // A held chunk is placed only if the feed still has a stream and that stream can time the
      // frame; otherwise the chunk is dropped. The frame count comes back from the sample count:
      // 9600 samples on a stereo tap are 4800 frames.
      auto heard = s ? s->heardAt(frame) : std::nullopt;
      if (heard) mixer->add(id, samples.data(), uint32_t(samples.size() / plan.channels), *heard);
    }
  }

  std::unique_ptr<Stream> start(std::optional<uint64_t> key, int id) {
    // The callbacks handed to the backend hold only a weak pointer, so a stream that outlives the
    // State calls into nothing.
    std::weak_ptr<State> weak = weak_from_this();
    auto onData = [weak, id](const server::Chunk& c) {
      if (auto s = weak.lock()) s->add(id, c);
    };
    // A playing stream's recording ends with it: normal. Without the sink's
    // own sound (the sink went away) there is nothing to record.
    auto onEnd = [weak, id](const std::string&) {
      auto s = weak.lock();
      // The end of a feed ends the whole tap only when feeds->ended(id) says so. Otherwise it is a
      // single feed's end.
      if (s && s->alive && s->feeds->ended(id)) s->end();
    };
    return plan.record(key, onData, onEnd);
  }

  void end() {
    if (ended) return;
    ended = true;
    if (onEnd) onEnd();
  }

  // Brings the recorded streams in line with the streams playing now.
  void reconsider() {
    if (!alive || ended) return;
    // Hands the streams playing now to the feeds, which may start recordings through the callback
    // given in Tap::start.
    feeds->reconsider(plan.playing(), monotonicNs());
  }

  void changed(Kind kind, Change change, uint32_t index) {
    if (!alive) return;
    // Losing this sink, or the whole server, ends the tap. end()'s guard makes a repeated removal
    // harmless.
    if (kind == Kind::sink && change == Change::removed && index == plan.sinkIndex) end();
    if (kind == Kind::server && change == Change::removed) end();
    if (kind == Kind::stream) {
      // A removed stream is forgotten before the feeds are reconsidered. Any change to a stream
      // may switch the tap between the sink's own sound and per-stream recording.
      if (change == Change::removed) feeds->forget(index);
      reconsider();
    }
  }

  // Delivers what is mixed and closes retired streams past their end.
  bool tick() {
    if (!alive) return false;
    int64_t now = monotonicNs();
    std::vector<int> due;
    // Settles held streams whose wait has run out even when no new chunk arrived to trigger it.
    for (auto& [id, h] : held)
      if (now - h.since >= plan.settleNs) due.push_back(id);
    for (int id : due) settle(id);
    if (!ended) {
      // Takes the blocks heard up to delaySeconds before now. With the default 0.15 s and now at
      // 10 s, blocks heard up to 9.85 s go out.
      while (auto block = mixer->take(now - int64_t(plan.delaySeconds * 1e9)))
        if (onBuffer)
          onBuffer(block->samples.data(), block->frames, plan.channels, plan.rate, block->heardNs);
    }
    // For a swept feed, its held chunks are placed first and then its settle state is cleared, so
    // a new feed with the same id starts fresh.
    feeds->sweep([this](int id) {
      settle(id);
      held.erase(id);
      settled.erase(id);
    });
    // Returning true keeps plan.repeat calling. Once the Tap is destroyed, alive is false and the
    // repeat stops.
    return true;
  }
};

bool Tap::start(std::shared_ptr<Hub> hub, TapPlan plan, Excluded excluded, OnBuffer onBuffer,
                std::function<void()> onEnd, std::string* why) {
  // These are kept on the Tap itself because `plan` is moved into the State below.
  hub_ = hub;
  rate_ = plan.rate;
  channels_ = plan.channels;
  sinkIndex_ = plan.sinkIndex;
  auto st = std::make_shared<State>();
  st->hub = hub;
  st->plan = std::move(plan);
  st->onBuffer = std::move(onBuffer);
  st->onEnd = std::move(onEnd);
  st->mixer = std::make_unique<Mixer>(channels_, rate_, monotonicNs());
  // The State owns the feeds, so the raw pointer captured by their start callback lives exactly as
  // long as they do.
  State* raw = st.get();
  st->feeds = std::make_unique<TapPlan::Feeds>(
      *st->mixer, std::move(excluded),
      [raw](std::optional<uint64_t> key, int id) { return raw->start(key, id); });
  state_ = st;

  std::weak_ptr<State> weak = st;
  bool ok = true;
  // The listener, the first streams, the repeating tick and the wait all happen under one lock, so
  // no change can slip in between adding the listener and reconsider().
  hub->locked([&] {
    listener_ = hub->addListener([weak](Kind kind, Change change, uint32_t index) {
      if (auto s = weak.lock()) s->changed(kind, change, index);
    });
    st->reconsider();
    st->plan.repeat([weak] {
      auto s = weak.lock();
      return s && s->tick();
    });
    // Wait for the first streams to record (or fail).
    hub->waitLocked([&] {
      // Done once every current stream either records or has ended. A failed connect marks its
      // stream ended at once, in Stream::start.
      for (const Stream* s : st->feeds->current())
        if (!s->ready() && !s->ended()) return false;
      return true;
    });
    const Stream* whole = st->feeds->whole();
    // Per-stream recording counts as success even if some of its streams failed. Otherwise the
    // sink's own sound must be recording.
    ok = st->feeds->perStream() || (whole && whole->ready());
  });
  // On failure the State stays in state_, and the destructor tears it down.
  if (!ok && why) *why = st->plan.unrecordable;
  return ok;
}

Tap::~Tap() {
  // A Tap whose start() never ran has nothing to stop.
  if (!state_) return;
  // The local copy keeps the State alive for the whole teardown.
  auto st = state_;
  hub_->locked([&] {
    hub_->removeListener(listener_);
    // Clearing alive stops add() and changed(), and the next tick returns false, which ends the
    // repeat.
    st->alive = false;
    st->feeds->clear();
  });
}

std::set<uint32_t> Tap::followed() const {
  std::set<uint32_t> out;
  hub_->locked([&] { out = state_->feeds->followed(); });
  return out;
}

bool Tap::perStream() const {
  bool per = false;
  hub_->locked([&] { per = state_->feeds->perStream(); });
  return per;
}

namespace {

class OwnedStream final : public server::RecordStream {
 public:
  // The wrapper owns the backend stream, so destroying the wrapper destroys the stream.
  explicit OwnedStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  double rate() const override { return stream_->rate(); }
  uint32_t channels() const override { return stream_->channels(); }

 private:
  std::unique_ptr<Stream> stream_;
};

class OwnedTap final : public server::Tap {
 public:
  explicit OwnedTap(std::unique_ptr<soundserver::Tap> tap) : tap_(std::move(tap)) {}

 private:
  std::unique_ptr<soundserver::Tap> tap_;
};

// A backend's connection behind the interface.
class Served final : public server::Connection {
 public:
  explicit Served(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

  server::Snapshot snapshot() const override { return hub_->served(); }

  void onChange(std::function<void()> changed) override {
    // This listener is never removed, so `changed` runs on every change of any kind for as long as
    // the hub lives.
    hub_->addListener([changed](Kind, Change, uint32_t) { changed(); });
  }

  std::shared_ptr<void> prompt() override { return hub_->prompt(); }

  std::unique_ptr<server::RecordStream> record(const server::StreamOptions& options,
                                               server::RecordStream::OnData onData,
                                               server::RecordStream::OnEnd onEnd,
                                               std::string* why) override {
    auto stream = hub_->record(options, std::move(onData), std::move(onEnd), why);
    // On failure this returns nothing; `why` was already filled by the hub.
    if (!stream) return nullptr;
    return std::make_unique<OwnedStream>(std::move(stream));
  }

  std::unique_ptr<server::Tap> tap(const std::string& sink, server::Tap::Excluded excluded,
                                   server::Tap::OnBuffer onBuffer, std::function<void()> onEnd,
                                   std::string* why) override {
    auto tap = hub_->tap(sink, std::move(excluded), std::move(onBuffer), std::move(onEnd), why);
    if (!tap) return nullptr;
    return std::make_unique<OwnedTap>(std::move(tap));
  }

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace

server::ConnectionSource serving(std::function<std::shared_ptr<Hub>()> current) {
  struct Last {
    std::mutex mu;
    std::shared_ptr<Hub> of;
    std::shared_ptr<Served> wrapped;
  };
  // Never destroyed, as the connections it wraps.
  auto* last = new Last;
  return [current = std::move(current), last]() -> std::shared_ptr<server::Connection> {
    auto c = current();
    if (!c) return nullptr;
    std::lock_guard<std::mutex> lock(last->mu);
    // While current() keeps returning hub A, every call returns the same Served. Once it returns
    // B, a new Served for B replaces A's, and callers that still hold A's keep their copy.
    if (last->of != c) {
      last->of = c;
      last->wrapped = std::make_shared<Served>(c);
    }
    return last->wrapped;
  };
}

}  // namespace tavlo::soundserver
