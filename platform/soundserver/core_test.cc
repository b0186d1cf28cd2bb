/*
 * Tests the shared core against a fake backend whose loop is the test itself: locked() runs at
 * once, waitLocked() returns at once, and every() queues calls that run only when the test calls
 * tick(). FakeStream connects synchronously, records at once and registers itself in the hub by
 * the key it records, so tests reach each backend stream through hub->streams and push chunks into
 * it with play(). The local tapPlan gives the plan as a backend would, using settleNsOfTest and a
 * negative delay so that one tick delivers everything already mixed. Each test starts from a
 * connected hub with one 48 kHz stereo sink named speakers at index 7.
 */
#include "platform/soundserver/core.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tavlo::soundserver {
namespace {

struct FakeDevice {
  uint32_t index = 0;
  std::string name;
  double rate = 48000;
  uint32_t channels = 2;
};

struct FakePlaying {
  uint32_t sink = 0;
  int32_t pid = 0;
};

struct FakeSnapshot {
  bool connected = false;
  std::map<uint32_t, FakeDevice> sinks;
  std::map<uint32_t, FakePlaying> playing;
  // named() over a map yields each entry's second element, the device.
  const FakeDevice* sinkNamed(const std::string& name) const { return named(sinks, name); }
};

class FakeStream;

// A connection whose loop is the test: calls run at once, repeating calls
// wait for tick().
class FakeHub final : public Mirrored<FakeHub, FakeSnapshot> {
 public:
  void locked(const std::function<void()>& fn) override { fn(); }
  // With no real loop, waits return at once, so the tests depend on streams reaching ready or
  // ended synchronously inside connect() or start().
  void waitLocked(const std::function<bool()>&) override {}
  bool onOwnThread() const override { return false; }
  void every(double seconds, std::function<bool()> fn) override {
    // A call after 0 s runs at the next tick; the others repeat.
    repeats.push_back({seconds == 0, std::move(fn)});
  }
  void signal() override {}
  server::Snapshot served() const override { return {}; }
  std::unique_ptr<Stream> record(const server::StreamOptions&, OnData, OnEnd,
                                 std::string*) override {
    return nullptr;
  }
  std::unique_ptr<Tap> tap(const std::string&, Excluded, OnBuffer, std::function<void()>,
                           std::string*) override {
    return nullptr;
  }

  void tick() {
    // The queue is taken out first, so calls scheduled during this tick run on the next one.
    // Once-calls are dropped after they run; repeating calls stay while they return true.
    auto calls = std::move(repeats);
    repeats.clear();
    for (auto& r : calls)
      if (r.fn() && !r.once) repeats.push_back(std::move(r));
  }
  // Changes the mirror and tells the listeners.
  void change(const std::function<void(FakeSnapshot&)>& fn, Kind kind, Change change,
              uint32_t index) {
    {
      // The mirror lock is released before notify(), so listeners that read snapshot() do not
      // block on mirrorMu_.
      std::lock_guard<std::mutex> lock(mirrorMu_);
      fn(mirror_);
    }
    notify(kind, change, index);
  }
  void markOpen() { opened(); }
  void lose() { lost(); }

  struct Repeat {
    bool once = false;
    std::function<bool()> fn;
  };
  std::vector<Repeat> repeats;
  // Filled by connect() and emptied by the destructor. std::nullopt is the sink's own sound.
  std::map<std::optional<uint64_t>, FakeStream*> streams;  // by what they record
  bool failConnect = false;

 private:
  friend class Mirrored<FakeHub, FakeSnapshot>;
  FakeHub() = default;
  // Always succeeds, so open() on FakeHub always returns a connection.
  bool connect(double) { return true; }
};

struct FakeOptions : server::StreamOptions {
  std::optional<uint64_t> key;
};

class FakeStream final : public StreamOn<FakeStream, FakeHub, FakeOptions> {
 public:
  static constexpr const char* kUnready = "not ready";
  ~FakeStream() override { conn_->streams.erase(options_.key); }
  // Delivers `frames` frames of `value`, heard at `heardNs`.
  void play(uint32_t frames, float value, int64_t heardNs) {
    // 4800 frames on a stereo stream are 9600 samples, 100 ms at 48 kHz. The chunk's first frame
    // is the running count, which then advances by 4800.
    std::vector<float> samples(size_t(frames) * channels_, value);
    server::Chunk c{samples.data(), frames, channels_, rate_, frames_, heardNs};
    frames_ += frames;
    onData_(c);
  }
  // Goes through finish(), so a second end() is ignored.
  void end() { finish("gone"); }
  std::optional<int64_t> heardAt(int64_t frame) const override {
    // Frame 4800 at 48000 Hz is heard at base + 100 ms.
    return base + int64_t(double(frame) * 1e9 / rate_);
  }
  int64_t base = 0;

 private:
  friend class StreamOn<FakeStream, FakeHub, FakeOptions>;
  using StreamOn::StreamOn;
  bool connect(std::string* why) override {
    // A refused connect leaves the stream unready; Stream::start or startAndWait then ends it.
    if (conn_->failConnect) {
      *why = "refused";
      return false;
    }
    // Fixed 48 kHz stereo, matching the fixture's sink, so chunks need no channel conversion.
    rate_ = 48000;
    channels_ = 2;
    conn_->streams[options_.key] = this;
    // Recording at once satisfies the waits in startAndWait and Tap::start without a real loop.
    recording();
    return true;
  }
};

// Read by tapPlan when a tap opens, so a test sets it after SetUp() and before openTap().
int64_t settleNsOfTest = 0;

// Found by the connection's namespace, as a backend's.
std::optional<TapPlan> tapPlan(std::shared_ptr<FakeHub> conn, const FakeDevice& dev,
                               std::string* why) {
  // A sink with no channels gives no plan, so opening a tap on it fails with this reason.
  if (dev.channels == 0) {
    *why = "no format";
    return std::nullopt;
  }
  TapPlan p;
  p.sinkIndex = dev.index;
  p.rate = dev.rate;
  p.channels = dev.channels;
  p.settleNs = settleNsOfTest;
  // Everything heard up to a second from now is delivered at once.
  p.delaySeconds = -1;
  p.unrecordable = "unrecordable";
  // Each stream playing on this sink is offered with its index as its record key too, so
  // hub->streams is looked up by stream index.
  p.playing = [conn, sink = dev.index] {
    std::vector<TapPlan::Feeds::Playing> out;
    for (auto& [index, pl] : conn->snapshot().playing)
      if (pl.sink == sink) out.push_back({index, pl.pid, index});
    return out;
  };
  p.record = [conn](std::optional<uint64_t> key, Stream::OnData onData, Stream::OnEnd onEnd) {
    FakeOptions o;
    o.key = key;
    return std::unique_ptr<Stream>(FakeStream::begin(conn, o, std::move(onData), std::move(onEnd)));
  };
  // Repeats every 0.05 s, which in the fake means once per tick().
  p.repeat = [conn](std::function<bool()> tick) { conn->every(0.05, std::move(tick)); };
  return p;
}

class SoundServerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    settleNsOfTest = 0;
    hub = FakeHub::open();
    ASSERT_TRUE(hub);
    // markOpen() sets connected, so alive() holds from here on.
    hub->markOpen();
    hub->change(
        [](FakeSnapshot& m) {
          m.sinks[7] = FakeDevice{7, "speakers"};
        },
        Kind::sink, Change::added, 7);
  }

  std::unique_ptr<TapOn<FakeHub>> openTap(std::string* why = nullptr) {
    return TapOn<FakeHub>::open(
        hub, "speakers", [](int32_t pid) { return pid == 666; },
        [this](const float* d, uint32_t n, uint32_t ch, double, int64_t) {
          for (uint32_t i = 0; i < n * ch; ++i) heard.push_back(d[i]);
        },
        [this] { ++ends; }, why);
  }

  void play(uint32_t index, int32_t pid) {
    hub->change(
        [&](FakeSnapshot& m) {
          m.playing[index] = FakePlaying{7, pid};
        },
        Kind::stream, Change::added, index);
  }
  void stop(uint32_t index) {
    hub->change([&](FakeSnapshot& m) { m.playing.erase(index); }, Kind::stream, Change::removed,
                index);
  }
  bool anyHeard(float value) const {
    for (float v : heard)
      if (v == value) return true;
    return false;
  }

  std::shared_ptr<FakeHub> hub;
  std::vector<float> heard;
  int ends = 0;
};

TEST_F(SoundServerCore, TapOpensOnlyOnASinkThatCanBeRecorded) {
  std::string why;
  // An unknown sink fails before any plan is made.
  EXPECT_FALSE(TapOn<FakeHub>::open(hub, "nowhere", nullptr, nullptr, nullptr, &why));
  EXPECT_EQ(why, "no sink nowhere");
  // With connects refused, the sink's own sound cannot record, so the tap fails with the plan's
  // unrecordable reason.
  hub->failConnect = true;
  EXPECT_FALSE(openTap(&why));
  EXPECT_EQ(why, "unrecordable");
  hub->failConnect = false;
  auto tap = openTap(&why);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->sinkIndex(), 7u);
  EXPECT_EQ(tap->channels(), 2u);
}

TEST_F(SoundServerCore, TapRecordsStreamByStreamWhileAnExcludedProcessPlays) {
  auto tap = openTap();
  ASSERT_TRUE(tap);
  // With nothing excluded playing, the tap records the sink's own sound.
  EXPECT_FALSE(tap->perStream());
  play(1, 100);
  EXPECT_FALSE(tap->perStream());
  play(2, 666);
  // Once pid 666 plays, every other stream is recorded on its own, and 666's stream is not
  // recorded.
  EXPECT_TRUE(tap->perStream());
  EXPECT_EQ(tap->followed(), std::set<uint32_t>({1}));
  ASSERT_TRUE(hub->streams.count(1));
  EXPECT_FALSE(hub->streams.count(2));

  // The followed stream's sound reaches the tap.
  int64_t now = monotonicNs();
  // 4800 frames heard now are delivered on the next tick, because the delay is negative.
  hub->streams[1]->play(4800, 0.5f, now);
  hub->tick();
  EXPECT_TRUE(anyHeard(0.5f));

  // With the excluded stream gone, the tap falls back to the sink's own sound, keyed std::nullopt.
  stop(2);
  EXPECT_FALSE(tap->perStream());
  EXPECT_TRUE(tap->followed().empty());
  EXPECT_TRUE(hub->streams.count(std::nullopt));
}

TEST_F(SoundServerCore, TapEndsOnceWhenItsSinkOrTheServerGoes) {
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> go;
  };
  const Case cases[] = {
      {"sink removed",
       [](FakeHub& h) {
         h.change([](FakeSnapshot& m) { m.sinks.erase(7); }, Kind::sink, Change::removed, 7);
       }},
      {"server lost", [](FakeHub& h) { h.lose(); }},
      {"its own sound ended", [](FakeHub& h) { h.streams.at(std::nullopt)->end(); }},
  };
  // Each case triggers its end twice, and the tap must report exactly one end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling SetUp() again gives each case a fresh hub and sink, because losing the server leaves
    // the old hub dead.
    SetUp();
    ends = 0;
    auto tap = openTap();
    ASSERT_TRUE(tap);
    c.go(*hub);
    c.go(*hub);
    EXPECT_EQ(ends, 1);
  }
}

TEST_F(SoundServerCore, ANewStreamIsHeldFromTheMixOnlyWhileItsClockSettles) {
  struct Case {
    int64_t settleNs;
    bool heardAtOnce;
  };
  // With a settle of 0 the chunk is mixed at once. With an hour's settle it stays held past the
  // tick, so its value is never heard.
  for (Case c : {Case{0, true}, Case{3600'000'000'000, false}}) {
    SCOPED_TRACE(c.settleNs);
    SetUp();
    settleNsOfTest = c.settleNs;
    heard.clear();
    auto tap = openTap();
    ASSERT_TRUE(tap);
    FakeStream* s = hub->streams.at(std::nullopt);
    // Setting base to now makes heardAt(0) equal to the chunk's heard time.
    s->base = monotonicNs();
    s->play(4800, 0.25f, s->base);
    hub->tick();
    EXPECT_EQ(anyHeard(0.25f), c.heardAtOnce);
  }
}

TEST_F(SoundServerCore, AStreamThatFailsToConnectEndsLaterNotInsideTheCall) {
  hub->failConnect = true;
  std::string reason;
  auto s =
      FakeStream::begin(hub, FakeOptions(), nullptr, [&](const std::string& r) { reason = r; });
  // The failure is already recorded, but its reason waits for the loop.
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(reason, "");
  hub->tick();
  EXPECT_EQ(reason, "refused");
  std::string why;
  // open() waits, so the same refusal comes back at once in `why`.
  EXPECT_FALSE(FakeStream::open(hub, FakeOptions(), nullptr, nullptr, &why));
  EXPECT_EQ(why, "refused");
}

TEST_F(SoundServerCore, ListenersAreToldOfALostServerOnceAndItIsNoLongerAlive) {
  int told = 0;
  int id = hub->addListener([&](Kind k, Change c, uint32_t) {
    if (k == Kind::server && c == Change::removed) ++told;
  });
  EXPECT_TRUE(hub->alive());
  hub->lose();
  // The second loss finds the mirror already closed, so no listener is told.
  hub->lose();
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(hub->alive());
  // lost() reset the mirror to an empty snapshot.
  EXPECT_TRUE(hub->snapshot().sinks.empty());
  hub->removeListener(id);
}

}  // namespace
}  // namespace tavlo::soundserver
