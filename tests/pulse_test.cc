// The sound-server layer against the private server of scripts/test.sh:
// the device mirror and its events, record streams and their heard times,
// and the tap that leaves out chosen processes.
#include "platform/pulse/pulse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/player.h"
#include "tests/support/signal.h"
#include "tests/support/tap_checks.h"
#include "tests/support/timed_capture.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::PlayerSpec;
using test::Tone;

// Runs the PulseAudio-protocol layer against a private sound server. The fixture checks that a
// server answers, skipping or, when one is required, failing, and then opens one connection per
// test. Mirror tests read the snapshot, including the monitor source each sink names. Listener
// tests store a snapshot with each event to show the mirror held the change first. Record and tap
// tests play tones, check their heard times, show that streams end when their device goes away,
// and show that the tap leaves out excluded processes. A last test reads parent pids.
class Pulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::pulseAvailable()) {
      // FAIL() returns from SetUp, so the skip is reached only when the server is not required.
      if (test::pulseRequired()) FAIL() << "no sound server, and TAVLO_REQUIRE_PULSE=1";
      GTEST_SKIP() << "no sound server";
    }
    conn = pulse::Connection::open();
    // A server answered the check above, so a failed open here is an error and not a reason to
    // skip.
    ASSERT_TRUE(conn);
  }
  std::shared_ptr<pulse::Connection> conn;
};

// Collects what a listener saw, with what the mirror said at that moment.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  // Each entry pairs an event with a snapshot taken inside the callback while mu is held.
  std::vector<std::tuple<pulse::Kind, pulse::Change, uint32_t, pulse::Snapshot>> events;

  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

TEST_F(Pulse, MirrorsTheServersDevicesAndDefaults) {
  pulse::Snapshot s = conn->snapshot();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.defaultSink, "speakers");
  EXPECT_EQ(s.defaultSource, "mic");
  const pulse::Device* speakers = s.sinkNamed("speakers");
  ASSERT_TRUE(speakers);
  EXPECT_EQ(speakers->description, "Speakers");
  EXPECT_EQ(speakers->rate, 48000);
  EXPECT_EQ(speakers->channels, 2u);
  // Each sink here names a monitor source, which is also listed among sources with monitor set.
  EXPECT_EQ(speakers->monitorSource, "speakers.monitor");
  const pulse::Device* mic = s.sourceNamed("mic");
  ASSERT_TRUE(mic);
  EXPECT_FALSE(mic->monitor);
  EXPECT_EQ(mic->channels, 1u);
  const pulse::Device* monitor = s.sourceNamed("speakers.monitor");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->monitor);
}

TEST_F(Pulse, ListenersSeePlugsAndDefaultsAfterTheMirrorHasThem) {
  Seen seen;
  int id = conn->addListener([&](pulse::Kind k, pulse::Change c, uint32_t i) {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.events.emplace_back(k, c, i, conn->snapshot());
    seen.cv.notify_all();
  });
  test::unloadModulesWith("sink_name=plugged");
  bool ok = false;
  std::string module = test::pactl(
      "load-module module-null-sink sink_name=plugged rate=44100 channels=2 "
      "sink_properties=device.description=Plugged",
      &ok);
  ASSERT_TRUE(ok) << module;
  // Matches only an added sink event whose index equals the plugged sink in that same event's
  // snapshot.
  auto sinkAdded = [&] {
    for (auto& [k, c, i, snap] : seen.events)
      if (k == pulse::Kind::sink && c == pulse::Change::added && snap.sinkNamed("plugged") &&
          snap.sinkNamed("plugged")->index == i)
        return true;
    return false;
  };
  EXPECT_TRUE(seen.waitFor(sinkAdded));
  pulse::Snapshot now = conn->snapshot();
  const pulse::Device* plugged = now.sinkNamed("plugged");
  ASSERT_TRUE(plugged);
  EXPECT_EQ(plugged->rate, 44100);
  EXPECT_EQ(plugged->description, "Plugged");
  uint32_t index = plugged->index;

  test::pactl("set-default-sink plugged", &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(seen.waitFor([&] {
    for (auto& [k, c, i, snap] : seen.events)
      if (k == pulse::Kind::server && snap.defaultSink == "plugged") return true;
    return false;
  }));

  // The module index is the first line of pactl's output.
  test::pactl("unload-module " + module.substr(0, module.find('\n')), &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(seen.waitFor([&] {
    for (auto& [k, c, i, snap] : seen.events)
      if (k == pulse::Kind::sink && c == pulse::Change::removed && i == index &&
          !snap.sinkNamed("plugged"))
        return true;
    return false;
  }));
  conn->removeListener(id);
  // Restores the default, which the mirror test expects to be speakers.
  test::pactl("set-default-sink speakers");
}

using Capture = test::TimedCapture;

TEST_F(Pulse, RecordStreamStampsFramesWithTheTimeTheyWereHeard) {
  Capture cap;
  std::string why;
  pulse::StreamOptions o;
  o.source = "mic";
  auto stream = pulse::RecordStream::open(
      conn, o,
      [&](const pulse::Chunk& c) {
        if (c.heardNs) cap.add(c.data, c.frames, c.channels, c.rate, *c.heardNs);
      },
      [&](const std::string&) { cap.ended = true; }, &why);
  ASSERT_TRUE(stream) << why;
  EXPECT_EQ(stream->rate(), 48000);
  EXPECT_EQ(stream->channels(), 1u);

  PlayerSpec spec{"micfeed", {{400, 300, 1000, 0.5}, {1400, 300, 1000, 0.5}}, 2000, 1};
  std::vector<int64_t> played = test::playHere(spec);
  ASSERT_EQ(played.size(), 2u);
  // Waits until the capture reaches half a second past the second tone, then closes the stream
  // before the samples are read.
  EXPECT_TRUE(cap.reaches(played[1] + 500'000'000));
  stream.reset();

  std::vector<float> x = cap.samples();
  size_t from = 0;
  for (int64_t truth : played) {
    ASSERT_NE(truth, 0);
    auto onset = test::toneOnset(x, 48000, 1000, 0.1, from);
    ASSERT_TRUE(onset);
    double errorMs = double(cap.timeOf(*onset) - truth) / 1e6;
    EXPECT_NEAR(errorMs, 0, 20) << "tone heard at the wrong time";
    // Skips 600 ms, 28800 frames at 48000 Hz, so the next search starts past the tone just found.
    from = *onset + 48000 * 600 / 1000;
  }
  EXPECT_FALSE(cap.ended);
}

TEST_F(Pulse, RecordStreamOfAVanishingSourceEnds) {
  test::unloadModulesWith("sink_name=brief");
  bool ok = false;
  std::string module =
      test::pactl("load-module module-null-sink sink_name=brief rate=48000 channels=2", &ok);
  ASSERT_TRUE(ok);
  auto snap = [&] { return conn->snapshot(); };
  // Polls for up to about one second until the monitor source shows up in the mirror, and only
  // then opens a stream on it.
  for (int i = 0; i < 100 && !snap().sourceNamed("brief.monitor"); ++i)
    std::this_thread::sleep_for(10ms);
  Capture cap;
  pulse::StreamOptions o;
  o.source = "brief.monitor";
  std::string why;
  auto stream = pulse::RecordStream::open(
      conn, o, [&](const pulse::Chunk&) {},
      [&](const std::string& r) {
        cap.reason = r;
        cap.ended = true;
      },
      &why);
  ASSERT_TRUE(stream) << why;
  test::pactl("unload-module " + module.substr(0, module.find('\n')));
  // Polls for up to about three seconds for the end callback after the module is unloaded.
  for (int i = 0; i < 300 && !cap.ended; ++i) std::this_thread::sleep_for(10ms);
  // Not moved to another source: it ends.
  EXPECT_TRUE(cap.ended);
  EXPECT_TRUE(stream->ended());
}

using TapRun = test::TapRun<pulse::Tap>;

test::TapView viewOf(TapRun& run, std::shared_ptr<pulse::Connection> conn) {
  return {[&run] { return !run.tap->perStream(); }, [&run] { return run.tap->followed(); },
          [&run, conn](int32_t pid) {
            std::set<uint32_t> out;
            // Built from sinkInputs: every input on the tap's sink whose pid differs from the
            // given one.
            for (auto& [index, si] : conn->snapshot().sinkInputs)
              if (si.sink == run.tap->sinkIndex() && si.pid != pid) out.insert(index);
            return out;
          },
          [&run] { run.tap.reset(); }};
}

TEST_F(Pulse, TapRecordsTheSinkWithTheTimeItWasHeard) {
  TapRun run;
  ASSERT_TRUE(run.open(conn));
  EXPECT_EQ(run.tap->rate(), 48000);
  EXPECT_EQ(run.tap->channels(), 2u);
  test::expectTapTimesTones(run.cap, viewOf(run, conn), 20);
}

TEST_F(Pulse, TapLeavesOutExcludedProcessesAndKeepsOthers) {
  TapRun run;
  ASSERT_TRUE(run.open(conn));
  test::expectTapLeavesOutExcluded(run.cap, run.excludedPid, viewOf(run, conn), 30);
}

TEST_F(Pulse, TapEndsWhenItsSinkGoesAway) {
  test::unloadModulesWith("sink_name=doomed");
  bool ok = false;
  std::string module =
      test::pactl("load-module module-null-sink sink_name=doomed rate=48000 channels=2", &ok);
  ASSERT_TRUE(ok);
  // Waits up to about one second for the doomed sink's monitor to appear before opening the tap on
  // that sink.
  for (int i = 0; i < 100 && !conn->snapshot().sourceNamed("doomed.monitor"); ++i)
    std::this_thread::sleep_for(10ms);
  TapRun run;
  ASSERT_TRUE(run.open(conn, "doomed"));
  test::pactl("unload-module " + module.substr(0, module.find('\n')));
  for (int i = 0; i < 300 && !run.cap.ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(run.cap.ended);
}

TEST(ParentPid, ReadsTheParentFromProc) {
  EXPECT_EQ(pulse::parentPid(getpid()), getppid());
  // pid 0 and negative pids both yield 0 instead of a parent.
  EXPECT_EQ(pulse::parentPid(0), 0);
  EXPECT_EQ(pulse::parentPid(-5), 0);
}

}  // namespace
}  // namespace tavlo
