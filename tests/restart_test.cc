// The sound server killed under a recording by the shipped program, on the
// private server of scripts/test.sh: the helper lives on, both tracks come
// back when the server does, the outage stays in the files as silence on
// the same timeline, and a server that never comes back still lets `stop`
// finish both files. Each test leaves the server running as the script made
// it, for the tests after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/support/audio_fixtures.h"
#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/reference.h"
#include "tests/support/run.h"
#include "tests/support/signal.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::LiveHelper;
using test::Tone;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool onPipeWire() {
  return test::pactl("info").find("PipeWire") != std::string::npos;
}

// The pids its script wrote for the test server's processes.
std::vector<pid_t> serverPids(bool pipewire) {
  std::string path = pipewire ? envOr("TAVLO_PIPEWIRE_ROOT", "/tmp/tavlo-pipewire") + "/pids"
                              : envOr("TAVLO_PULSE_ROOT", "/tmp/tavlo-pulse") + "/pid";
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// How a test takes the server away and brings it back.
struct Outage {
  const char* name;
  const char* backend;  // the helper's TAVLO_AUDIO_BACKEND
  bool pipewire;        // the server it needs
  bool pulseLayerOnly;  // only pipewire-pulse goes
};

const Outage kOutages[] = {
    {"PulseAudio through libpulse", "pulse", false, false},
    {"PipeWire through its own API", "pipewire", true, false},
    {"pipewire-pulse alone, through libpulse", "pulse", true, true},
};

// SIGKILLs the server processes the outage takes away.
bool killServer(const Outage& o) {
  std::vector<pid_t> victims;
  for (pid_t p : serverPids(o.pipewire)) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), name);
    bool pulseLayer = name == "pipewire-pulse";
    bool takes = !o.pipewire        ? name == "pulseaudio"
                 : o.pulseLayerOnly ? pulseLayer
                                    : pulseLayer || name == "pipewire" || name == "wireplumber";
    if (takes) victims.push_back(p);
  }
  if (victims.empty()) return false;
  for (pid_t p : victims) kill(p, SIGKILL);
  // Gone once no client can reach it.
  for (int i = 0; i < 100; ++i) {
    bool ok = true;
    test::pactl("info", &ok);
    if (!ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Starts what the outage took away again, with the script's devices;
// true once the server answers.
bool startServer(const Outage& o) {
  std::string script = std::string(TAVLO_SOURCE_DIR) + "/scripts/" +
                       (o.pipewire ? "pipewire-server.sh" : "pulse-server.sh");
  std::string cmd =
      "bash " + script + (o.pulseLayerOnly ? " restart-pulse" : " start") + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

class ServerRestart : public ::testing::TestWithParam<Outage> {
 protected:
  void SetUp() override {
    if (!test::pulseAvailable()) {
      if (test::pulseRequired()) FAIL() << "no sound server, and TAVLO_REQUIRE_PULSE=1";
      GTEST_SKIP() << "no sound server";
    }
    if (GetParam().pipewire != onPipeWire()) GTEST_SKIP() << "needs the other server";
    // Through pipewire-pulse restarted alone, "them" on a loaded machine is
    // sometimes placed more than 50 ms off after the restart (the tap's
    // monitor streams are timed by their first arrivals).
    if (GetParam().pulseLayerOnly && !std::getenv("TAVLO_RESTART_PIPEWIRE"))
      GTEST_SKIP() << "a measured run: TAVLO_RESTART_PIPEWIRE=1";
  }
  void TearDown() override {
    if (IsSkipped()) return;  // this test stopped no server: start none
    bool ok = true;
    test::pactl("info", &ok);
    if (!ok || test::pactl("list short sinks").find("speakers") == std::string::npos) {
      EXPECT_TRUE(startServer(GetParam())) << "the server did not come back";
    }
  }

  std::unique_ptr<LiveHelper> startHelper() {
    auto h = std::make_unique<LiveHelper>(
        std::vector<std::string>{TAVLO_AUDIO_BIN, "record", "--dir", dir.path()},
        std::map<std::string, std::string>{{"TAVLO_AUDIO_BACKEND", GetParam().backend}});
    bool flowing = h->waitFor(
        [](auto& evs) {
          return !test::pcmTimeline(evs, "me").samples.empty() &&
                 !test::pcmTimeline(evs, "them").samples.empty();
        },
        10);
    EXPECT_TRUE(flowing) << h->log();
    return h;
  }

  // Plays `tones` into the microphone's feed (700 Hz) and on the speakers
  // (1000 Hz) at once, from processes outside the helper's family; the heard
  // times of each side's tones.
  static std::pair<std::vector<int64_t>, std::vector<int64_t>> playBoth(
      const std::vector<Tone>& tones, double totalMs) {
    std::vector<Tone> mine = tones, theirs = tones;
    for (auto& t : mine) t.hz = 700;
    for (auto& t : theirs) t.hz = 1000;
    std::vector<int64_t> mic, spk;
    std::thread micPlayer([&] {
      auto p = test::spawnPlayer({"micfeed", mine, totalMs, 1}, true);
      mic = test::finishPlayer(p);
    });
    auto p = test::spawnPlayer({"speakers", theirs, totalMs}, true);
    spk = test::finishPlayer(p);
    micPlayer.join();
    return {mic, spk};
  }

  test::TempDir dir;
};

// Where each burst of `hz` starts, in ms of a track's timeline.
std::vector<double> burstsMs(const std::vector<float>& x, double rate, double hz, double firstMs) {
  // The long tone counts once: the next onset is taken 2.6 s on.
  return test::burstOnsetsMs(x, rate, hz, 2600, firstMs);
}

// The events other than pcm and level, with when they arrived (ms after
// `zeroNs`), for a failure's message.
std::string story(const std::vector<test::HelperEvent>& events, int64_t zeroNs) {
  std::string out;
  for (auto& e : events) {
    std::string t = e.e.value("t", "");
    if (t == "pcm" || t == "level") continue;
    out += std::to_string((e.arrivedNs - zeroNs) / 1'000'000) + " ms " + e.e.dump() + "\n";
  }
  return out;
}

TEST_P(ServerRestart, BothTracksComeBackAndTheOutageStaysAsSilence) {
  const Outage& o = GetParam();
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  // A burst on both before the outage.
  auto [micBefore, spkBefore] = playBoth({{300, 150}}, 800);
  ASSERT_EQ(micBefore.size(), 1u);
  ASSERT_EQ(spkBefore.size(), 1u);
  ASSERT_TRUE(killServer(o)) << "the server did not go";
  std::this_thread::sleep_for(3s);
  int64_t restartNs = nowNs();
  ASSERT_TRUE(startServer(o)) << "the server did not come back";
  int64_t answeredNs = nowNs();
  // Tones from the moment the server answers, then a burst on both.
  auto [mic, spk] = playBoth({{0, 2500}, {5000, 150}}, 5800);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(h->send("stop"));
  auto status = h->wait(30);
  ASSERT_TRUE(status) << "the helper did not end";
  EXPECT_EQ(*status, 0) << h->log();
  ASSERT_EQ(mic.size(), 2u);
  ASSERT_EQ(spk.size(), 2u);

  auto events = h->events();
  // Warned once per track while the server is away. (Coming back, the
  // test server's devices are made one by one, and a rebuild may find no
  // default output for a moment and say so.)
  for (const char* code : {"no-system-audio", "no-mic"}) {
    int during = 0;
    for (auto& e : events)
      if (e.arrivedNs < restartNs && e.e.value("code", "") == code) ++during;
    EXPECT_EQ(during, 1) << code << "\n" << story(events, answeredNs) << h->log();
  }
  auto meFile = test::decoded48(dir / "me.m4a");
  auto themFile = test::decoded48(dir / "them.m4a");
  ASSERT_TRUE(meFile && themFile);
  struct Track {
    const char* name;
    double hz;
    test::PcmTimeline pcm;
    const std::vector<float>* file;
    int64_t before, burst, tone;  // heard times of the bursts and the tone
  } tracks[] = {
      {"me", 700, test::pcmTimeline(events, "me"), &*meFile, micBefore[0], mic[1], mic[0]},
      {"them", 1000, test::pcmTimeline(events, "them"), &*themFile, spkBefore[0], spk[1], spk[0]},
  };
  std::map<std::string, double> burstAt;
  for (auto& t : tracks) {
    for (bool inFile : {false, true}) {
      std::string where = std::string(t.name) + (inFile ? " file" : " pcm");
      auto found = inFile ? burstsMs(*t.file, 48000, t.hz, 0)
                          : burstsMs(t.pcm.samples, 16000, t.hz, t.pcm.firstMs);
      // The first burst, the long tone, the last burst.
      EXPECT_EQ(found.size(), 3u) << where << " file "
                                  << testing::PrintToString(burstsMs(*t.file, 48000, t.hz, 0))
                                  << " " << testing::PrintToString(found) << "\n"
                                  << story(events, answeredNs) << h->log();
      ASSERT_GE(found.size(), 3u) << where;
      // Recording ms = host ms + offset, by the burst after the outage.
      double offset = found.back() - double(t.burst) / 1e6;
      // The outage is kept as time: the burst before it is where the host
      // clock says.
      EXPECT_NEAR(found[0], double(t.before) / 1e6 + offset, 50) << where;
      // The tone is back within 2 s of the server answering.
      EXPECT_LT(found[1] - (double(answeredNs) / 1e6 + offset), 2000) << where;
      std::cout << where << ": back " << found[1] - (double(answeredNs) / 1e6 + offset)
                << " ms after the server answered; burst before the outage off by "
                << found[0] - (double(t.before) / 1e6 + offset) << " ms\n";
      burstAt[where] = found.back();
    }
  }
  // The burst after the restart lines up between the tracks.
  double apart = double(mic[1] - spk[1]) / 1e6;
  std::cout << "burst after the restart, me-them ms off: pcm "
            << burstAt["me pcm"] - burstAt["them pcm"] - apart << " file "
            << burstAt["me file"] - burstAt["them file"] - apart << "\n";
  EXPECT_NEAR(burstAt["me pcm"] - burstAt["them pcm"], apart, 20);
  EXPECT_NEAR(burstAt["me file"] - burstAt["them file"], apart, 20);
  // The files last as long as the recording: to where the pcm events end.
  double endMs = 0;
  for (auto& t : tracks) endMs = std::max(endMs, t.pcm.msOf(t.pcm.samples.size()));
  for (auto& t : tracks) EXPECT_NEAR(double(t.file->size()) / 48, endMs, 500) << t.name;
}

TEST_P(ServerRestart, AServerThatNeverComesBackStillLetsStopFinishBothFiles) {
  const Outage& o = GetParam();
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(killServer(o)) << "the server did not go";
  std::this_thread::sleep_for(3s);
  // Still recording: levels keep coming.
  size_t levels = test::eventsOf(h->events(), "level").size();
  EXPECT_TRUE(h->waitFor(
      [levels](auto& evs) { return test::eventsOf(evs, "level").size() > levels + 5; }, 5))
      << h->log();
  ASSERT_TRUE(h->send("stop"));
  auto status = h->wait(30);
  ASSERT_TRUE(status) << "the helper did not end";
  EXPECT_EQ(*status, 0) << h->log();
  auto me = test::decoded48(dir / "me.m4a");
  auto them = test::decoded48(dir / "them.m4a");
  ASSERT_TRUE(me && them);
  EXPECT_NEAR(double(me->size()) / 48, double(them->size()) / 48, 2);
  // The four seconds and more, the outage included.
  EXPECT_GT(double(me->size()) / 48, 3500);
}

std::string outageName(const ::testing::TestParamInfo<Outage>& info) {
  const char* names[] = {"PulseAudio", "PipeWire", "PipeWirePulseLayer"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Outages, ServerRestart, ::testing::ValuesIn(kOutages), outageName);

}  // namespace
}  // namespace tavlo
