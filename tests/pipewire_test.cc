// The native PipeWire layer against the private PipeWire of
// scripts/pipewire-server.sh: the graph mirror and its events, capture
// streams and their graph-clock times, and the tap that leaves out chosen
// processes. Skipped where no PipeWire daemon answers.
#include "platform/pipewire/pipewire.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/player.h"
#include "tests/support/reference.h"
#include "tests/support/signal.h"
#include "tests/support/tap_checks.h"
#include "tests/support/timed_capture.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::PlayerSpec;
using Capture = test::TimedCapture;

// Runs the native PipeWire layer against a live daemon. The fixture opens one connection per test,
// and when none answers it skips, or fails if the shared pulse requirement holds and
// TAVLO_AUDIO_BACKEND is exactly "pipewire". Device tests read the connection's snapshot directly
// or poll it with waitFor. Listener tests store a snapshot taken inside each callback, which shows
// the mirror already held a change when its event fired. Record and tap tests play tones into
// pactl-loaded null sinks and compare the heard times stamped on captured frames with the times
// the tones were played.
bool pipewireRequired() {
  const char* backend = std::getenv("TAVLO_AUDIO_BACKEND");
  return test::pulseRequired() && backend && std::string(backend) == "pipewire";
}

class PipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // open() returns null when no daemon answers, and that null decides between failing and
    // skipping below.
    conn = pw::Connection::open();
    if (!conn) {
      // FAIL() returns from SetUp, so the skip is reached only when PipeWire is not required.
      if (pipewireRequired()) FAIL() << "no PipeWire, and TAVLO_AUDIO_BACKEND=pipewire";
      GTEST_SKIP() << "no PipeWire daemon";
    }
  }
  std::shared_ptr<pw::Connection> conn;

  // Waits until the mirror satisfies `pred`.
  bool waitFor(const std::function<bool(const pw::Snapshot&)>& pred) {
    // Checks the snapshot up to 300 times, 10 ms apart, so it gives up after about three seconds.
    for (int i = 0; i < 300; ++i) {
      if (pred(conn->snapshot())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Collects what a listener saw, with what the mirror said at that moment.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  // Each entry holds the event's kind, change and index, plus a snapshot taken inside the callback
  // while mu is held, so predicates can check what the mirror held when the event fired.
  std::vector<std::tuple<pw::Kind, pw::Change, uint32_t, pw::Snapshot>> events;

  // pred runs with mu held, so it may read events directly; the listener must notify cv after each
  // push, or the wait lasts the full limit.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

TEST_F(PipeWire, MirrorsTheGraphsDevicesAndDefaults) {
  pw::Snapshot s = conn->snapshot();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.defaultSink, "speakers");
  EXPECT_EQ(s.defaultSource, "mic");
  const pw::Device* speakers = s.sinkNamed("speakers");
  ASSERT_TRUE(speakers);
  EXPECT_EQ(speakers->description, "Speakers");
  EXPECT_EQ(speakers->rate, 48000);
  EXPECT_EQ(speakers->channels, 2u);
  EXPECT_EQ(speakers->positions, (std::vector<std::string>{"FL", "FR"}));
  EXPECT_GT(speakers->serial, 0u);
  const pw::Device* mic = s.sourceNamed("mic");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->description, "Microphone");
  EXPECT_EQ(mic->channels, 1u);
  EXPECT_EQ(mic->rate, 48000);
  // Sinks are not sources here: their sound is captured from the sink.
  EXPECT_FALSE(s.sourceNamed("speakers"));
  // micfeed is listed as a sink; the record tests play their tones into it.
  EXPECT_TRUE(s.sinkNamed("micfeed"));
}

TEST_F(PipeWire, ListenersSeePlugsAndDefaultsAfterTheMirrorHasThem) {
  Seen seen;
  // The predicates below require the event's index to match the device in the snapshot taken in
  // this callback, which shows the mirror was updated before listeners were told.
  int id = conn->addListener([&](pw::Kind k, pw::Change c, uint32_t i) {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.events.emplace_back(k, c, i, conn->snapshot());
    seen.cv.notify_all();
  });
  // Unloads any module still carrying sink_name=plugged, so the name is free before it is loaded
  // again.
  test::unloadModulesWith("sink_name=plugged");
  bool ok = false;
  // pactl prints the new module's index on its first line; the unload below cuts that line out
  // with substr up to the first newline.
  std::string module = test::pactl(
      "load-module module-null-sink sink_name=plugged rate=44100 channels=2 "
      "sink_properties=device.description=Plugged",
      &ok);
  ASSERT_TRUE(ok) << module;
  EXPECT_TRUE(seen.waitFor([&] {
    for (auto& [k, c, i, snap] : seen.events)
      if (k == pw::Kind::sink && c == pw::Change::added && snap.sinkNamed("plugged") &&
          snap.sinkNamed("plugged")->index == i)
        return true;
    return false;
  }));
  // 44100 differs from the 48000 of the other devices, so a match shows the mirror reads this
  // sink's own rate.
  pw::Snapshot now = conn->snapshot();
  const pw::Device* plugged = now.sinkNamed("plugged");
  ASSERT_TRUE(plugged);
  EXPECT_EQ(plugged->rate, 44100);
  EXPECT_EQ(plugged->description, "Plugged");
  uint32_t index = plugged->index;

  test::pactl("set-default-sink plugged", &ok);
  ASSERT_TRUE(ok);
  // Looks for a server-kind event whose snapshot already names plugged as the default sink.
  EXPECT_TRUE(seen.waitFor([&] {
    for (auto& [k, c, i, snap] : seen.events)
      if (k == pw::Kind::server && snap.defaultSink == "plugged") return true;
    return false;
  }));

  test::pactl("unload-module " + module.substr(0, module.find('\n')), &ok);
  ASSERT_TRUE(ok);
  // The removed event must carry the index read while the sink existed, and its snapshot must no
  // longer hold the name.
  EXPECT_TRUE(seen.waitFor([&] {
    for (auto& [k, c, i, snap] : seen.events)
      if (k == pw::Kind::sink && c == pw::Change::removed && i == index &&
          !snap.sinkNamed("plugged"))
        return true;
    return false;
  }));
  conn->removeListener(id);
  // Restores the default, which the mirror test expects to be speakers.
  test::pactl("set-default-sink speakers");
}

TEST_F(PipeWire, ASourceThatHasNotRunYetHasTheGraphsRate) {
  // A source remapped from a sink nobody plays to names no rate until it
  // runs.
  test::unloadModulesWith("source_name=idle_mic");
  test::unloadModulesWith("sink_name=quiet");
  bool ok = false;
  // Nothing plays to this mono sink, so the source remapped from its monitor stays idle; the check
  // still expects 48000 and one channel from the mirror.
  std::string sink =
      test::pactl("load-module module-null-sink sink_name=quiet rate=48000 channels=1", &ok);
  ASSERT_TRUE(ok) << sink;
  std::string source = test::pactl(
      "load-module module-remap-source source_name=idle_mic master=quiet.monitor channels=1", &ok);
  ASSERT_TRUE(ok) << source;
  EXPECT_TRUE(waitFor([](const pw::Snapshot& s) {
    const pw::Device* d = s.sourceNamed("idle_mic");
    return d && d->rate == 48000 && d->channels == 1;
  }));
  test::pactl("unload-module " + source.substr(0, source.find('\n')));
  test::pactl("unload-module " + sink.substr(0, sink.find('\n')));
}

TEST_F(PipeWire, PlayingStreamsCarryTheirProcessAndTheirSink) {
  auto player = test::spawnPlayer({"speakers", {{0, 800, 440, 0.2}}, 1000}, false);
  ASSERT_GT(player.pid, 0);
  uint32_t speakers = conn->snapshot().sinkNamed("speakers")->index;
  // The playing stream is found by the player's pid and the speakers index, and it must carry a
  // nonzero serial.
  EXPECT_TRUE(waitFor([&](const pw::Snapshot& s) {
    for (auto& [_, p] : s.playing)
      if (p.pid == player.pid && p.sink == speakers && p.serial > 0) return true;
    return false;
  }));
  test::finishPlayer(player);
  // Once the player finishes, no playing entry may still carry its pid.
  EXPECT_TRUE(waitFor([&](const pw::Snapshot& s) {
    for (auto& [_, p] : s.playing)
      if (p.pid == player.pid) return false;
    return true;
  }));
}

TEST_F(PipeWire, RecordStreamCountsFramesAndStampsThemWithTheGraphClock) {
  Capture cap;
  std::mutex mu;
  std::vector<std::pair<int64_t, uint32_t>> frames;  // each chunk's first frame and length
  std::string why;
  pw::StreamOptions o;
  o.source = "mic";
  auto stream = pw::RecordStream::open(
      conn, o,
      [&](const pw::Chunk& c) {
        {
          std::lock_guard<std::mutex> lock(mu);
          // Every chunk is logged here, including chunks with no heard time, so the continuity
          // check below sees the whole stream.
          frames.emplace_back(c.frame, c.frames);
        }
        // Only chunks with a heard time reach the capture, which feeds the onset timing checks.
        if (c.heardNs) cap.add(c.data, c.frames, c.channels, c.rate, *c.heardNs);
      },
      [&](const std::string&) { cap.ended = true; }, &why);
  ASSERT_TRUE(stream) << why;
  EXPECT_EQ(stream->rate(), 48000);
  EXPECT_EQ(stream->channels(), 1u);

  // Recordings of the feed's monitor show how far apart the tones reached
  // the microphone. (Not of the microphone itself: on PipeWire it is a
  // loopback inside pipewire-pulse, and the cycles it misses when that
  // process stalls are time the stream keeps as holes, but recordings that
  // count frames leave out.)
  test::Reference reference("micfeed.monitor");
  PlayerSpec spec{"micfeed", {{400, 300, 1000, 0.5}, {1400, 300, 1000, 0.5}}, 2000, 1};
  // playHere returns one time per tone; these are compared directly with heard times and divided
  // by 1e6 for milliseconds, so both are nanoseconds on one clock.
  std::vector<int64_t> played = test::playHere(spec);
  ASSERT_EQ(played.size(), 2u);
  // Waits until the capture covers half a second past the second tone, then closes the stream so
  // that no chunks arrive during the checks.
  EXPECT_TRUE(cap.reaches(played[1] + 500'000'000));
  stream.reset();
  auto ref = reference.onsetsMs(1000, 2, 600);
  ASSERT_TRUE(ref);

  std::vector<float> x = cap.samples();
  size_t from = 0;
  std::vector<double> at;
  for (int64_t truth : played) {
    ASSERT_NE(truth, 0);
    // Each search starts at from; after a hit, from moves 600 ms on (48000 * 600 / 1000 = 28800
    // frames) so the same tone is not found twice.
    auto onset = test::toneOnset(x, 48000, 1000, 0.1, from);
    ASSERT_TRUE(onset);
    // timeOf maps the onset frame to its heard time; the gap from the play time must stay within
    // 20 ms.
    double errorMs = double(cap.timeOf(*onset) - truth) / 1e6;
    EXPECT_NEAR(errorMs, 0, 20) << "tone heard at the wrong time";
    // Dividing by 48 turns frames at 48000 per second into milliseconds: frame 96000 is 2000 ms.
    at.push_back(double(*onset) / 48);
    from = *onset + 48000 * 600 / 1000;
  }
  // The tones are as far apart in the stream as the recordings find them.
  EXPECT_NEAR(at[1] - at[0], (*ref)[1] - (*ref)[0], 2);
  // Each chunk starts where the one before ended. (Its heard time may
  // step where the graph changes its quantum: a timer-driven sink then
  // lets time pass without frames.)
  std::lock_guard<std::mutex> lock(mu);
  // Frame numbers must be contiguous: a chunk that starts at 4800 with 480 frames must be followed
  // by one that starts at 5280.
  for (size_t k = 1; k < frames.size(); ++k)
    ASSERT_EQ(frames[k].first, frames[k - 1].first + frames[k - 1].second) << k;
  EXPECT_FALSE(cap.ended);
}

TEST_F(PipeWire, RecordStreamOfAVanishingSinkEnds) {
  test::unloadModulesWith("sink_name=brief");
  bool ok = false;
  std::string module =
      test::pactl("load-module module-null-sink sink_name=brief rate=48000 channels=2", &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(waitFor([](const pw::Snapshot& s) { return s.sinkNamed("brief") != nullptr; }));
  Capture cap;
  pw::StreamOptions o;
  o.source = "brief";
  // captureSink records the sink named in source, since sinks are not listed as sources in this
  // mirror.
  o.captureSink = true;
  std::string why;
  auto stream = pw::RecordStream::open(
      conn, o, [&](const pw::Chunk&) {},
      [&](const std::string& r) {
        cap.reason = r;
        cap.ended = true;
      },
      &why);
  ASSERT_TRUE(stream) << why;
  test::pactl("unload-module " + module.substr(0, module.find('\n')));
  // Polls for up to about three seconds for the end callback after the unload.
  for (int i = 0; i < 300 && !cap.ended; ++i) std::this_thread::sleep_for(10ms);
  // Not moved to another node: it ends.
  EXPECT_TRUE(cap.ended);
  // The stream's own ended() must agree with the callback.
  EXPECT_TRUE(stream->ended());
}

using TapRun = test::TapRun<pw::Tap>;

// The returned lambdas capture run by reference, so the view must not outlive the TapRun it was
// built from.
test::TapView viewOf(TapRun& run, std::shared_ptr<pw::Connection> conn) {
  return {[&run] { return !run.tap->perStream(); }, [&run] { return run.tap->followed(); },
          [&run, conn](int32_t pid) {
            std::set<uint32_t> out;
            for (auto& [index, p] : conn->snapshot().playing)
              if (p.sink == run.tap->sinkIndex() && p.pid != pid) out.insert(index);
            return out;
          },
          [&run] { run.tap.reset(); }};
}

TEST_F(PipeWire, TapCapturesTheSinkWithTheTimeItWasHeard) {
  TapRun run;
  ASSERT_TRUE(run.open(conn));
  EXPECT_EQ(run.tap->rate(), 48000);
  EXPECT_EQ(run.tap->channels(), 2u);
  test::expectTapTimesTones(run.cap, viewOf(run, conn), 20);
}

TEST_F(PipeWire, TapLeavesOutExcludedProcessesAndKeepsOthers) {
  TapRun run;
  ASSERT_TRUE(run.open(conn));
  test::expectTapLeavesOutExcluded(run.cap, run.excludedPid, viewOf(run, conn), 20);
}

TEST_F(PipeWire, TapEndsWhenItsSinkGoesAway) {
  test::unloadModulesWith("sink_name=doomed");
  bool ok = false;
  std::string module =
      test::pactl("load-module module-null-sink sink_name=doomed rate=48000 channels=2", &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(waitFor([](const pw::Snapshot& s) { return s.sinkNamed("doomed") != nullptr; }));
  TapRun run;
  // The tap follows doomed instead of the default sink, so unloading the module removes the sink
  // it captures.
  ASSERT_TRUE(run.open(conn, "doomed"));
  test::pactl("unload-module " + module.substr(0, module.find('\n')));
  for (int i = 0; i < 300 && !run.cap.ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(run.cap.ended);
}

}  // namespace
}  // namespace tavlo
