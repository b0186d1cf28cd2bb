// Real recordings by the shipped program against the private sound server
// of scripts/test.sh: tones played on "speakers" and into the "mic" land in
// the right track at the time they were heard, a sibling of the helper is
// left out, and recording survives an unplugged microphone, a switched
// default output, a sink that comes back at another rate and a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/audio_fixtures.h"
#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/reference.h"
#include "tests/support/run.h"
#include "tests/support/signal.h"
#include "tests/support/small_disk.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::LiveHelper;
using test::PlayerSpec;
using test::Tone;

constexpr double kToleranceMs = 50;

const char* kSpeakers48 =
    "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
    "sink_properties=device.description=Speakers";
const char* kMic =
    "load-module module-remap-source source_name=mic master=micfeed.monitor channels=1 "
    "source_properties=device.description=Microphone";

// A silent player that keeps a null sink running, as the test server's own
// do; not a child of this process, so not in the helper's family. Its pid,
// to stop it with; 0 when it did not start.
pid_t keepRunning(const std::string& sink, int channels) {
  std::string cmd = "setsid -f sh -c 'echo $$; exec pacat --latency-msec=20 --playback -d " + sink +
                    " --client-name=keepalive --format=s16le --rate=48000 --channels=" +
                    std::to_string(channels) + " /dev/zero >/dev/null 2>&1 </dev/null'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  int pid = 0;
  if (fscanf(f, "%d", &pid) != 1) pid = 0;
  pclose(f);
  return pid_t(pid);
}

// Plays `spec` from a process that is not a child of this one and returns
// when each tone was heard.
std::vector<int64_t> playUnrelated(const PlayerSpec& spec) {
  auto p = test::spawnPlayer(spec, true);
  return test::finishPlayer(p);
}

class RealRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::pulseAvailable()) {
      if (test::pulseRequired()) FAIL() << "no sound server, and TAVLO_REQUIRE_PULSE=1";
      GTEST_SKIP() << "no sound server";
    }
  }

  // Puts the server back as scripts/pulse-server.sh made it.
  void restoreServer() {
    std::string sinks = test::pactl("list short sinks");
    if (sinks.find("speakers") == std::string::npos ||
        test::moduleWith("sink_name=speakers rate=48000").empty()) {
      std::string id = test::moduleWith("sink_name=speakers");
      if (!id.empty()) test::pactl("unload-module " + id);
      test::pactl(kSpeakers48);
      // Replaces the server's own keepalive, which moved away with the old
      // sink; it ends with the server.
      keepRunning("speakers", 2);
    }
    if (test::moduleWith("source_name=mic").empty()) test::pactl(kMic);
    test::pactl("set-default-sink speakers");
    test::pactl("set-default-source mic");
    // WirePlumber moves streams to a new default sink, the keepalive of
    // "micfeed" among them: it gets one again.
    if (!playsOn("micfeed")) keepRunning("micfeed", 1);
  }

  // Whether any stream plays on sink `name`.
  static bool playsOn(const std::string& name) {
    std::istringstream sinks(test::pactl("list short sinks"));
    std::string line, index;
    while (std::getline(sinks, line)) {
      std::istringstream fields(line);
      std::string id, sinkName;
      if (fields >> id >> sinkName && sinkName == name) index = id;
    }
    std::istringstream inputs(test::pactl("list short sink-inputs"));
    while (std::getline(inputs, line)) {
      std::istringstream fields(line);
      std::string id, sink;
      if (fields >> id >> sink && sink == index) return true;
    }
    return false;
  }

  std::unique_ptr<LiveHelper> startHelper() {
    auto h = std::make_unique<LiveHelper>(
        std::vector<std::string>{TAVLO_AUDIO_BIN, "record", "--dir", dir.path()});
    // Both tracks stream before anything is played.
    bool flowing = h->waitFor(
        [](auto& evs) {
          return !test::pcmTimeline(evs, "me").samples.empty() &&
                 !test::pcmTimeline(evs, "them").samples.empty();
        },
        10);
    EXPECT_TRUE(flowing) << h->log();
    return h;
  }

  // Waits until the helper has streamed `ms` more of both tracks, by its
  // own pcm events: what was played has reached it, however busy the machine.
  static void streamOn(LiveHelper& h, double ms) {
    size_t from = h.events().size();
    bool flowed = h.waitFor(
        [from, ms](auto& evs) {
          std::map<std::string, double> got;
          for (size_t i = from; i < evs.size(); ++i)
            if (evs[i].e.value("t", "") == "pcm")
              got[evs[i].e.value("track", "")] += evs[i].e.value("n", 0.0) / 16;
          return got["me"] >= ms && got["them"] >= ms;
        },
        10);
    EXPECT_TRUE(flowed) << "the helper stopped streaming\n" << h.log();
  }

  void stopHelper(LiveHelper& h) {
    ASSERT_TRUE(h.send("stop"));
    auto status = h.wait(30);
    ASSERT_TRUE(status) << "the helper did not end";
    EXPECT_EQ(*status, 0) << h.log();
  }

  // The recording milliseconds at which a tone of `hz` starts in a track,
  // from `fromMs` on.
  static std::optional<double> onsetMs(const test::PcmTimeline& t, double hz,
                                       double fromMs = -1e9) {
    size_t from = fromMs > t.firstMs ? size_t((fromMs - t.firstMs) * 16) : 0;
    auto at = test::toneOnset(t.samples, 16000, hz, 0.1, from);
    if (!at) return std::nullopt;
    return t.msOf(*at);
  }

  static double loudest(const std::vector<float>& x, double rate, double hz) {
    size_t w = size_t(rate / 10);
    double worst = 0;
    for (size_t i = 0; i + w <= x.size(); i += w / 2)
      worst = std::max(worst, test::toneLevel(x.data() + i, w, rate, hz));
    return worst;
  }

  // Both files decode to one length, and each tone of `hz` found in a
  // track's pcm events is at the same place in its file.
  void expectFilesAligned(const std::vector<std::pair<std::string, double>>& tones,
                          const std::vector<test::HelperEvent>& events) {
    auto me = test::decoded48(dir / "me.m4a");
    auto them = test::decoded48(dir / "them.m4a");
    ASSERT_TRUE(me && them);
    EXPECT_NEAR(double(me->size()) / 48, double(them->size()) / 48, 2) << "files differ in length";
    for (auto& [track, hz] : tones) {
      auto& file = track == "me" ? *me : *them;
      auto inPcm = onsetMs(test::pcmTimeline(events, track), hz);
      auto inFile = test::toneOnset(file, 48000, hz, 0.1);
      ASSERT_TRUE(inPcm && inFile) << track << " " << hz;
      EXPECT_NEAR(double(*inFile) / 48, *inPcm, 20) << track << " " << hz;
    }
  }

  // Bursts heard together on the microphone and on a sink, and where each
  // was heard.
  struct Together {
    std::vector<double> apart;           // "me" minus "them" for each burst, ms
    std::vector<double> meRef, themRef;  // onsets in the references, ms
    std::vector<double> themHeardMs;     // host ms of each burst on the sink, by its player
  };

  // Plays 150 ms bursts at `atMs` into the microphone (700 Hz) and on `sink`
  // (1000 Hz), at the same moments by two players started together.
  // Recordings of the sinks' monitors show how far apart each pair was heard
  // changed from burst to burst (a player that fell behind), the players'
  // own word where it stood (the middle one: each word wanders on a busy
  // machine). (The microphone's feed rather than the microphone: on
  // PipeWire that is a loopback inside pipewire-pulse, and the cycles it
  // misses when that process stalls are time the helper keeps, but
  // recordings that count frames leave out.) Nothing when a player or a
  // recording lacks a burst.
  static std::optional<Together> playTogether(const std::vector<double>& atMs, double totalMs,
                                              const std::string& sink = "speakers") {
    test::Reference micRef("micfeed.monitor"), spkRef(sink + ".monitor");
    std::vector<Tone> mine, theirs;
    for (double at : atMs) {
      mine.push_back({at, 150, 700, 0.5});
      theirs.push_back({at, 150, 1000, 0.5});
    }
    std::vector<int64_t> mic, spk;
    std::thread micPlayer([&] { mic = playUnrelated({"micfeed", mine, totalMs, 1}); });
    spk = playUnrelated({sink, theirs, totalMs});
    micPlayer.join();
    auto meRef = micRef.onsetsMs(700, atMs.size(), 1000);
    auto themRef = spkRef.onsetsMs(1000, atMs.size(), 1000);
    EXPECT_EQ(mic.size(), atMs.size());
    EXPECT_EQ(spk.size(), atMs.size());
    EXPECT_TRUE(meRef && themRef);
    if (mic.size() != atMs.size() || spk.size() != atMs.size() || !meRef || !themRef)
      return std::nullopt;
    Together t{{}, *meRef, *themRef, {}};
    for (int64_t ns : spk) t.themHeardMs.push_back(double(ns) / 1e6);
    std::vector<double> offsets;
    for (size_t k = 0; k < atMs.size(); ++k) {
      t.apart.push_back(t.meRef[k] - t.themRef[k]);
      offsets.push_back(double(mic[k] - spk[k]) / 1e6 - t.apart[k]);
    }
    std::sort(offsets.begin(), offsets.end());
    for (double& a : t.apart) a += offsets[offsets.size() / 2];
    return t;
  }

  // Each burst's start in ms on a track's timeline (bursts 1.5 s apart or more).
  static std::vector<double> burstsMs(const std::vector<float>& x, double rate, double hz,
                                      double firstMs) {
    return test::burstOnsetsMs(x, rate, hz, 1000, firstMs);
  }

  // The bursts of "me" (700 Hz) and "them" (1000 Hz), found in the `pcm`
  // events and in the files; nothing when a file can't be read.
  struct Where {
    const char* name;
    std::vector<double> me, them;
  };
  // Each burst heard together is as far apart in "me" and "them" as it was
  // heard (`apart`), within 20 ms; the distances off, for the log.
  static std::string linedUp(const Where& w, const std::vector<double>& apart) {
    std::ostringstream report;
    for (size_t k = 0; k < apart.size(); ++k) {
      double off = w.me[k] - w.them[k] - apart[k];
      EXPECT_NEAR(off, 0, 20) << w.name << " burst " << k;
      report << " " << off;
    }
    return report.str();
  }
  std::optional<std::vector<Where>> burstPlaces(const std::vector<test::HelperEvent>& events) {
    auto me = test::pcmTimeline(events, "me");
    auto them = test::pcmTimeline(events, "them");
    auto meFile = test::decoded48(dir / "me.m4a");
    auto themFile = test::decoded48(dir / "them.m4a");
    if (!meFile || !themFile) return std::nullopt;
    return std::vector<Where>{
        {"pcm", burstsMs(me.samples, 16000, 700, me.firstMs),
         burstsMs(them.samples, 16000, 1000, them.firstMs)},
        {"files", burstsMs(*meFile, 48000, 700, 0), burstsMs(*themFile, 48000, 1000, 0)}};
  }

  test::TempDir dir;
};

TEST_F(RealRecording, TonesLandInTheirTracksWhenTheyWereHeardAndASiblingIsLeftOut) {
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  // The sibling is a child of this process, as the helper is.
  auto sibling = test::spawnPlayer({"speakers", {{100, 2300, 2500, 0.5}}, 2600}, false);
  std::vector<int64_t> spk, mic;
  std::thread micPlayer([&] {
    mic = playUnrelated({"micfeed", {{1100, 300, 700, 0.5}}, 1800, 1});
  });
  spk = playUnrelated({"speakers", {{400, 300, 1000, 0.5}, {1800, 300, 1000, 0.5}}, 2300});
  micPlayer.join();
  test::finishPlayer(sibling);
  streamOn(*h, 400);
  stopHelper(*h);

  ASSERT_EQ(spk.size(), 2u);
  ASSERT_EQ(mic.size(), 1u);
  auto events = h->events();
  auto them = test::pcmTimeline(events, "them");
  auto me = test::pcmTimeline(events, "me");
  auto first = onsetMs(them, 1000);
  ASSERT_TRUE(first);
  // Recording milliseconds = host milliseconds + offset.
  double offset = *first - double(spk[0]) / 1e6;
  auto second = onsetMs(them, 1000, *first + 500);
  auto voice = onsetMs(me, 700);
  ASSERT_TRUE(second && voice);
  EXPECT_NEAR(*second, double(spk[1]) / 1e6 + offset, kToleranceMs);
  EXPECT_NEAR(*voice, double(mic[0]) / 1e6 + offset, kToleranceMs);
  // The helper's clock starts between its spawn and its first event.
  double startedMs = -offset;
  EXPECT_GT(startedMs, double(h->spawnedNs()) / 1e6 - kToleranceMs);
  EXPECT_LT(startedMs, double(events.front().arrivedNs) / 1e6 + kToleranceMs);

  EXPECT_LT(loudest(them.samples, 16000, 2500), 0.01) << "the sibling was recorded";
  EXPECT_LT(loudest(them.samples, 16000, 700), 0.01) << "the mic was heard in them";
  EXPECT_LT(loudest(me.samples, 16000, 1000), 0.01) << "the speakers were heard in me";
  EXPECT_GT(loudest(them.samples, 16000, 1000), 0.3);
  expectFilesAligned({{"them", 1000}, {"me", 700}}, events);
}

// A sibling of the helper that plays through PipeWire's own API names its
// process on its client, not on its stream: it is left out all the same,
// while an unrelated player is kept.
TEST_F(RealRecording, ASiblingPlayingThroughPipeWiresOwnApiIsLeftOut) {
  if (!test::serverIsPipeWire()) GTEST_SKIP() << "pw-play needs a PipeWire server";
  std::string tone = dir / "sibling.wav";
  std::string make = "sox -n -r 48000 -c 2 -b 16 '" + tone + "' synth 2.6 sine 440 vol 0.9";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  // A child of this process, as the helper is.
  pid_t sibling = fork();
  if (sibling == 0) {
    execlp("pw-play", "pw-play", "--target", "speakers", tone.c_str(), (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(sibling, 0);
  auto spk = playUnrelated({"speakers", {{600, 1200, 880, 0.5}}, 2200});
  int status = 0;
  waitpid(sibling, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pw-play failed";
  streamOn(*h, 400);
  stopHelper(*h);

  ASSERT_EQ(spk.size(), 1u);
  auto them = test::pcmTimeline(h->events(), "them");
  EXPECT_GT(loudest(them.samples, 16000, 880), 0.3) << "the unrelated player was left out";
  EXPECT_LT(loudest(them.samples, 16000, 440), 0.01) << "the sibling was recorded";
}

TEST_F(RealRecording, BurstsHeardTogetherLineUpInBothTracksAndKeepTheirSpacing) {
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  // Three bursts 4 s apart on both.
  auto together = playTogether({500, 4500, 8500}, 9000);
  streamOn(*h, 400);
  stopHelper(*h);
  ASSERT_TRUE(together);
  const std::vector<double>& meRef = together->meRef;
  const std::vector<double>& themRef = together->themRef;
  const std::vector<double>& apart = together->apart;
  auto places = burstPlaces(h->events());
  ASSERT_TRUE(places);
  for (auto& w : *places) {
    ASSERT_EQ(w.me.size(), 3u) << w.name;
    ASSERT_EQ(w.them.size(), 3u) << w.name;
    std::ostringstream report;
    for (size_t k = 0; k < 3; ++k) {
      // "me" minus "them", against how far apart they were heard.
      EXPECT_NEAR(w.me[k] - w.them[k], apart[k], 20) << w.name << " burst " << k;
      report << " me-them " << (w.me[k] - w.them[k] - apart[k]);
      if (k == 0) continue;
      double meOff = (w.me[k] - w.me[k - 1]) - (meRef[k] - meRef[k - 1]);
      double themOff = (w.them[k] - w.them[k - 1]) - (themRef[k] - themRef[k - 1]);
      EXPECT_NEAR(meOff, 0, 10) << w.name << " me spacing " << k;
      EXPECT_NEAR(themOff, 0, 10) << w.name << " them spacing " << k;
      report << " spacing me " << meOff << " them " << themOff;
    }
    std::cout << "bursts in " << w.name << ", ms off:" << report.str() << "\n";
  }
}

// Each way a stream is placed anew while the recording goes on: bursts
// heard together afterwards still line up between the tracks, in the pcm
// events and in the files. Both placements come from the server's clock, so
// a new stream's late first block does not move its track.
TEST_F(RealRecording, BurstsLineUpAfterAStreamIsPlacedAnew) {
  test::unloadModulesWith("source_name=mic2");
  test::unloadModulesWith("sink_name=phones");
  const char* kMic2 =
      "load-module module-remap-source source_name=mic2 master=micfeed.monitor channels=1 "
      "source_properties=device.description=Microphone2";
  const char* kPhones =
      "load-module module-null-sink sink_name=phones rate=48000 channels=2 "
      "sink_properties=device.description=Phones";
  // A `mic` event for the named microphone after event `from`.
  auto micIs = [](const char* name, size_t from) {
    return [name, from](const std::vector<test::HelperEvent>& evs) {
      for (size_t i = from; i < evs.size(); ++i)
        if (evs[i].e.value("t", "") == "mic" && evs[i].e.value("name", "") == name) return true;
      return false;
    };
  };
  struct Case {
    const char* what;
    const char* sink;  // where "them" plays afterwards
    std::function<void(LiveHelper&)> act;
  } cases[] = {
      {"pause and resume", "speakers",
       [](LiveHelper& h) {
         ASSERT_TRUE(h.send("pause"));
         std::this_thread::sleep_for(700ms);
         ASSERT_TRUE(h.send("resume"));
       }},
      {"another default microphone", "speakers",
       [&](LiveHelper& h) {
         bool ok = false;
         test::pactl(kMic2, &ok);
         ASSERT_TRUE(ok);
         size_t from = h.events().size();
         test::pactl("set-default-source mic2");
         EXPECT_TRUE(h.waitFor(micIs("Microphone2", from), 10)) << h.log();
       }},
      {"another default output", "phones",
       [&](LiveHelper& h) {
         bool ok = false;
         test::pactl(kPhones, &ok);
         ASSERT_TRUE(ok);
         test::pactl("set-default-sink phones");
         EXPECT_TRUE(h.waitFor(
             [](auto& evs) { return !test::eventsOf(evs, "warn", "device-changed").empty(); }, 5))
             << h.log();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = startHelper();
    ASSERT_FALSE(HasFatalFailure());
    c.act(*h);
    // The streams placed anew are flowing.
    streamOn(*h, 500);
    auto together = playTogether({300, 1800, 3300}, 3800, c.sink);
    streamOn(*h, 400);
    stopHelper(*h);
    test::unloadModulesWith("source_name=mic2");
    test::unloadModulesWith("sink_name=phones");
    restoreServer();
    ASSERT_TRUE(together);
    auto places = burstPlaces(h->events());
    ASSERT_TRUE(places);
    for (auto& w : *places) {
      ASSERT_EQ(w.me.size(), 3u) << w.name << "\n" << h->log();
      ASSERT_EQ(w.them.size(), 3u) << w.name << "\n" << h->log();
      std::cout << c.what << ": me-them in " << w.name << ", ms off:" << linedUp(w, together->apart)
                << "\n";
    }
  }
}

// Stopped for 3 s, as a frozen machine or a swapped-out process is: what
// the server could not deliver meanwhile becomes silence of the right
// length, so bursts after the stall stand as far from one before it as
// they were played, and both tracks still line up.
TEST_F(RealRecording, AStalledHelperKeepsTimeInBothTracks) {
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  auto before = playTogether({300}, 800);
  ASSERT_EQ(kill(h->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(kill(h->pid(), SIGCONT), 0);
  streamOn(*h, 500);
  auto after = playTogether({300, 1800}, 2300);
  streamOn(*h, 400);
  stopHelper(*h);
  ASSERT_TRUE(before && after);
  std::vector<double> apart = {before->apart[0], after->apart[0], after->apart[1]};
  std::vector<double> heard = {before->themHeardMs[0], after->themHeardMs[0],
                               after->themHeardMs[1]};
  auto places = burstPlaces(h->events());
  ASSERT_TRUE(places);
  for (auto& w : *places) {
    ASSERT_EQ(w.me.size(), 3u) << w.name << "\n" << h->log();
    ASSERT_EQ(w.them.size(), 3u) << w.name << "\n" << h->log();
    linedUp(w, apart);
    std::ostringstream report;
    for (size_t k = 1; k < 3; ++k) {
      double kept = (w.them[k] - w.them[0]) - (heard[k] - heard[0]);
      EXPECT_NEAR(kept, 0, kToleranceMs) << w.name << " burst " << k << " against the first";
      report << " " << kept;
    }
    std::cout << "stalled: them's bursts against the first, ms off in " << w.name << ":"
              << report.str() << "\n";
  }
}

TEST_F(RealRecording, AnUnpluggedMicIsRebuiltWhileRecordingGoesOn) {
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  auto before = playUnrelated({"speakers", {{300, 200, 1000, 0.5}}, 700});
  ASSERT_EQ(before.size(), 1u);

  std::string module = test::moduleWith("source_name=mic");
  ASSERT_FALSE(module.empty());
  test::pactl("unload-module " + module);
  EXPECT_TRUE(h->waitForLog("microphone lost", 5)) << h->log();
  EXPECT_NE(h->log().find("restarting the microphone failed: building it again"), std::string::npos)
      << h->log();
  size_t gone = h->events().size();
  // "them" goes on meanwhile.
  EXPECT_TRUE(h->waitFor(
      [&](auto& evs) {
        int pcm = 0;
        for (size_t i = gone; i < evs.size(); ++i) pcm += evs[i].e.value("track", "") == "them";
        return pcm >= 5;
      },
      3));

  test::pactl(kMic);
  test::pactl("set-default-source mic");
  EXPECT_TRUE(h->waitFor(
      [&](auto& evs) {
        bool changed = false, reported = false;
        for (size_t i = gone; i < evs.size(); ++i) {
          changed |= evs[i].e.value("code", "") == "device-changed";
          reported |=
              evs[i].e.value("t", "") == "mic" && evs[i].e.value("name", "") == "Microphone";
        }
        return changed && reported;
      },
      10))
      << h->log();

  // The two tracks are still on one timeline: tones heard together land
  // together, where the clock says.
  std::vector<int64_t> mic;
  std::thread micPlayer([&] { mic = playUnrelated({"micfeed", {{500, 300, 700, 0.5}}, 1000, 1}); });
  auto after = playUnrelated({"speakers", {{500, 300, 1500, 0.5}}, 1000});
  micPlayer.join();
  streamOn(*h, 300);
  stopHelper(*h);

  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(mic.size(), 1u);
  auto events = h->events();
  auto them = test::pcmTimeline(events, "them");
  auto me = test::pcmTimeline(events, "me");
  auto ref = onsetMs(them, 1000);
  auto spk = onsetMs(them, 1500);
  auto voice = onsetMs(me, 700);
  ASSERT_TRUE(ref && spk && voice);
  double offset = *ref - double(before[0]) / 1e6;
  EXPECT_NEAR(*spk, double(after[0]) / 1e6 + offset, kToleranceMs);
  EXPECT_NEAR(*voice, double(mic[0]) / 1e6 + offset, kToleranceMs);
  expectFilesAligned({{"them", 1000}, {"them", 1500}, {"me", 700}}, events);
  restoreServer();
}

TEST_F(RealRecording, SwitchingTheDefaultOutputRebuildsTheSystemCaptureOnce) {
  test::unloadModulesWith("sink_name=phones");
  bool ok = false;
  std::string phones = test::pactl(
      "load-module module-null-sink sink_name=phones rate=48000 channels=2 "
      "sink_properties=device.description=Phones",
      &ok);
  ASSERT_TRUE(ok);
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  auto before = playUnrelated({"speakers", {{300, 200, 1000, 0.5}}, 700});

  test::pactl("set-default-sink phones");
  std::this_thread::sleep_for(1500ms);
  auto changes = test::eventsOf(h->events(), "warn", "device-changed");
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(test::eventsOf(h->events(), "warn", "no-system-audio").empty());

  // Now "them" is what plays on the new default, not on the old one.
  std::vector<int64_t> old;
  std::thread oldPlayer([&] { old = playUnrelated({"speakers", {{300, 300, 2000, 0.5}}, 900}); });
  auto now = playUnrelated({"phones", {{300, 300, 1500, 0.5}}, 900});
  oldPlayer.join();
  streamOn(*h, 300);
  stopHelper(*h);
  test::pactl("set-default-sink speakers");
  test::pactl("unload-module " + phones.substr(0, phones.find('\n')));

  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(now.size(), 1u);
  auto events = h->events();
  EXPECT_EQ(test::eventsOf(events, "warn", "device-changed").size(), 1u);
  auto them = test::pcmTimeline(events, "them");
  auto ref = onsetMs(them, 1000);
  auto onPhones = onsetMs(them, 1500);
  ASSERT_TRUE(ref && onPhones);
  double offset = *ref - double(before[0]) / 1e6;
  EXPECT_NEAR(*onPhones, double(now[0]) / 1e6 + offset, kToleranceMs);
  EXPECT_LT(loudest(them.samples, 16000, 2000), 0.01) << "the old output was still recorded";
  expectFilesAligned({{"them", 1000}, {"them", 1500}}, events);
}

TEST_F(RealRecording, ASinkPluggedBackAtAnotherRateIsFollowed) {
  auto h = startHelper();
  ASSERT_FALSE(HasFatalFailure());
  auto before = playUnrelated({"speakers", {{300, 200, 1000, 0.5}}, 700});
  ASSERT_EQ(before.size(), 1u);

  test::pactl("unload-module " + test::moduleWith("sink_name=speakers"));
  EXPECT_TRUE(h->waitFor(
      [](auto& evs) { return test::eventsOf(evs, "warn", "device-changed").size() >= 1; }, 3));
  test::pactl(
      "load-module module-null-sink sink_name=speakers rate=44100 channels=2 "
      "sink_properties=device.description=Speakers");
  test::pactl("set-default-sink speakers");
  pid_t keeper = keepRunning("speakers", 2);
  EXPECT_TRUE(h->waitFor(
      [](auto& evs) { return test::eventsOf(evs, "warn", "device-changed").size() >= 2; }, 3));
  streamOn(*h, 300);

  PlayerSpec at44{"speakers", {{400, 300, 1500, 0.5}}, 1000};
  at44.rate = 44100;
  auto after = playUnrelated(at44);
  streamOn(*h, 300);
  stopHelper(*h);
  if (keeper > 0) kill(keeper, SIGTERM);
  restoreServer();

  ASSERT_EQ(after.size(), 1u);
  auto events = h->events();
  EXPECT_TRUE(test::eventsOf(events, "warn", "no-system-audio").empty()) << h->log();
  auto them = test::pcmTimeline(events, "them");
  auto ref = onsetMs(them, 1000);
  auto replugged = onsetMs(them, 1500);
  ASSERT_TRUE(ref && replugged);
  double offset = *ref - double(before[0]) / 1e6;
  EXPECT_NEAR(*replugged, double(after[0]) / 1e6 + offset, kToleranceMs);
  EXPECT_GT(loudest(them.samples, 16000, 1500), 0.3);
  expectFilesAligned({{"them", 1000}, {"them", 1500}}, events);
}

// A disk that fills during a recording: each track says so once, in the log
// and in a warn event, and the recording goes on: pcm and level events keep
// coming, stop ends it with status 0, and both files keep their complete
// fragments.
TEST_F(RealRecording, AFullDiskIsReportedOnceAndTheRecordingGoesOn) {
  // 32 KB hold the first 5 s fragment of each track, not the second.
  test::SmallDisk disk(32 * 1024);
  TAVLO_NEED_SMALL_DISK(disk);
  auto speakers = test::spawnPlayer({"speakers", {{0, 15000, 1000, 0.5}}, 15000}, true);
  auto voice = test::spawnPlayer({"micfeed", {{0, 15000, 700, 0.5}}, 15000, 1}, true);
  LiveHelper h({TAVLO_AUDIO_BIN, "record", "--dir", disk.path().string()});
  bool bothFailed = h.waitFor(
      [](auto& evs) { return test::eventsOf(evs, "warn", "write-failed").size() >= 2; }, 20);
  EXPECT_TRUE(bothFailed) << h.log();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(h.send("stop"));
  auto status = h.wait(30);
  test::finishPlayer(speakers);
  test::finishPlayer(voice);
  ASSERT_TRUE(status) << "the helper did not end";
  EXPECT_EQ(*status, 0) << h.log();

  auto events = h.events();
  std::string log = h.log();
  for (const std::string track : {"me", "them"}) {
    SCOPED_TRACE(track);
    std::string line = track + ": can't write " + (disk / (track + ".m4a")).string() +
                       ": No space left on device\n";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;

    int warned = 0;
    int64_t warnedNs = 0, lastPcmNs = 0;
    for (auto& e : events) {
      if (e.e.value("t", "") == "warn" && e.e.value("code", "") == "write-failed" &&
          e.e.value("track", "") == track) {
        ++warned;
        warnedNs = e.arrivedNs;
      }
      if (e.e.value("t", "") == "pcm" && e.e.value("track", "") == track) lastPcmNs = e.arrivedNs;
    }
    EXPECT_EQ(warned, 1);
    EXPECT_GT(lastPcmNs, warnedNs + 1'000'000'000) << "pcm events stopped with the disk";

    // Whole fragments of 5 s, holding the track's tone.
    auto file = test::decoded48(disk / (track + ".m4a"));
    ASSERT_TRUE(file);
    double seconds = double(file->size()) / 48000;
    EXPECT_GE(seconds, 4.95);
    EXPECT_NEAR(seconds, 5 * std::round(seconds / 5), 0.1);
    EXPECT_GT(loudest(*file, 48000, track == "me" ? 700 : 1000), 0.3);
    auto probe = test::ffprobe(disk / (track + ".m4a"));
    ASSERT_TRUE(probe) << "ffprobe refuses the file";
    EXPECT_NEAR(probe->duration, seconds + 0.1, 0.15);
  }
  int64_t lastWarnNs = 0, lastLevelNs = 0;
  for (auto& e : events) {
    if (e.e.value("t", "") == "warn") lastWarnNs = std::max(lastWarnNs, e.arrivedNs);
    if (e.e.value("t", "") == "level") lastLevelNs = e.arrivedNs;
  }
  EXPECT_GT(lastLevelNs, lastWarnNs + 1'000'000'000) << "level events stopped with the disk";
}

}  // namespace
}  // namespace tavlo
