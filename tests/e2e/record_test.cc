// `record` runs of the test build of the program, read as the host reads
// them. The simulated platform paces audio in real time, so these take
// seconds each.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/audio_fixtures.h"
#include "tests/support/child.h"
#include "tests/support/protocol.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"

namespace tavlo {
namespace {

using test::Child;
using test::HostEvent;
using test::warnCodes;

using Env = std::map<std::string, std::optional<std::string>>;

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Where a pcm event of `track` ends on the helper's own timeline, in ms.
std::optional<double> pcmEndMs(const HostEvent& e, const std::string& track) {
  if (e.type() != "pcm" || e.json.value("track", "") != track) return std::nullopt;
  return e.json["ms"].get<double>() + double(e.samples.size()) / 16;
}

// Where the helper's "me" stream ended, by its pcm times, in seconds.
double streamedSeconds(const std::vector<HostEvent>& events) {
  double end = 0;
  for (auto& e : events)
    if (auto at = pcmEndMs(e, "me")) end = std::max(end, *at);
  return end / 1000;
}

// Waits until the helper has streamed "me" up to `seconds` by its own pcm
// times, so a loaded machine stretches the run instead of shortening the
// recording.
bool heard(Child& c, double seconds) {
  return c
      .waitFor(
          [seconds](const HostEvent& e) {
            auto end = pcmEndMs(e, "me");
            return end && *end >= seconds * 1000;
          },
          60)
      .has_value();
}

// The samples of a track file at 16 kHz, through the program's decoder.
std::vector<float> decoded(const std::filesystem::path& file) {
  return test::decodedByProgram(TAVLO_AUDIO_BIN, file);
}

// Root mean square of the samples between two times, in seconds.
double rms(const std::vector<float>& s, double fromSec, double toSec) {
  return test::rms(s, size_t(fromSec * 16000), size_t(toSec * 16000));
}

class Record {
 public:
  explicit Record(Env env = {}, std::vector<std::string> extra = {}) : dir("e2e") {
    std::vector<std::string> argv = {TAVLO_AUDIO_SIM_BIN, "record", "--dir", dir.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(argv, env);
  }
  // Runs `scenario` through the simulated platform.
  static Env scenario(const ScratchDir& where, const std::string& text) {
    writeText(where / "scenario", text);
    return Env{{"TAVLO_SIM_SCENARIO", (where / "scenario").string()}};
  }

  ScratchDir dir;
  std::unique_ptr<Child> child;
};

TEST(RecordEndToEnd, StreamsPcmAndLevels) {
  Record r;
  auto& c = *r.child;
  ASSERT_TRUE(c.waitFor("mic"));
  int levels = 0;
  while (levels < 15 && c.waitFor("level", 2)) ++levels;
  EXPECT_EQ(levels, 15);
  c.write("stop\n");
  EXPECT_EQ(c.wait(), 0) << c.err();
  EXPECT_TRUE(c.protocolOk()) << c.protocolError();
  // One level event per 100 ms of audio streamed, whatever the machine's
  // load did to the wall clock.
  std::map<std::string, size_t> streamed;
  for (auto& e : c.events())
    if (e.type() == "pcm") streamed[e.json["track"]] += e.samples.size();
  int allLevels = 0;
  for (auto& e : c.events()) allLevels += e.type() == "level";
  for (std::string track : {"me", "them"})
    EXPECT_NEAR(double(streamed[track]) / 1600, allLevels, 3) << track;
  for (std::string track : {"me", "them"}) {
    std::vector<int64_t> ms;
    for (auto& e : c.events())
      if (e.type() == "pcm" && e.json["track"] == track) ms.push_back(e.json["ms"]);
    ASSERT_GE(ms.size(), 12u) << track;
    for (size_t i = 0; i + 1 < ms.size(); ++i) EXPECT_EQ(ms[i + 1] - ms[i], 100) << track;
  }
  for (auto& e : c.events()) {
    if (e.type() == "pcm") {
      EXPECT_EQ(e.samples.size(), e.json["n"].get<size_t>());
    }
  }
  // Every pcm event but the last one of each track (the flush) is 1600.
  std::map<std::string, std::vector<size_t>> sizes;
  for (auto& e : c.events())
    if (e.type() == "pcm") sizes[e.json["track"]].push_back(e.samples.size());
  for (auto& [track, n] : sizes)
    for (size_t i = 0; i + 1 < n.size(); ++i) EXPECT_EQ(n[i], 1600u) << track;
  EXPECT_EQ(c.err(), "");
}

TEST(RecordEndToEnd, PauseLeavesSilenceInBothFilesAtTheSamePlace) {
  Record r;
  auto& c = *r.child;
  ASSERT_TRUE(c.waitFor("mic"));
  ASSERT_TRUE(heard(c, 1));
  c.write(" \tpause\t \n");
  // While paused the levels are both 0: five seconds of them by the
  // helper's level ticks.
  auto zero = [](const HostEvent& e) {
    return e.json.dump() == R"({"me":0,"t":"level","them":0})";
  };
  int zeros = 0;
  while (zeros < 50 && c.waitFor(zero)) ++zeros;
  ASSERT_EQ(zeros, 50);
  c.write("resume\n");
  // The first "me" audio after the zero levels comes from after the resume.
  ASSERT_TRUE(c.waitFor([](const HostEvent& e) { return pcmEndMs(e, "me").has_value(); }));
  auto events = c.events();
  // The pause is where the "me" pcm times jump.
  double pausedMs = 0, resumedMs = 0;
  std::optional<double> lastEnd;
  for (auto& e : events) {
    auto end = pcmEndMs(e, "me");
    if (!end) continue;
    double start = e.json["ms"].get<double>();
    if (lastEnd && start - *lastEnd > resumedMs - pausedMs) pausedMs = *lastEnd, resumedMs = start;
    lastEnd = end;
  }
  ASSERT_GT(resumedMs - pausedMs, 4500) << pausedMs << " " << resumedMs;
  ASSERT_TRUE(heard(c, resumedMs / 1000 + 1));
  c.write("stop\n");
  ASSERT_EQ(c.wait(), 0) << c.err();
  ASSERT_TRUE(c.protocolOk()) << c.protocolError();
  // Zero levels only while paused: no more of them than the pause's length
  // on the helper's timeline holds ticks.
  zeros = 0;
  for (auto& e : c.events()) zeros += zero(e);
  EXPECT_LE(zeros, (resumedMs - pausedMs) / 100 + 2);
  double paused = pausedMs / 1000, back = resumedMs / 1000;
  auto me = decoded(r.dir / "me.m4a");
  auto them = decoded(r.dir / "them.m4a");
  EXPECT_EQ(me.size(), them.size());
  // The files hold what was streamed, however late the stop came.
  EXPECT_NEAR(double(me.size()) / 16000, streamedSeconds(c.events()), 0.02);
  EXPECT_GE(double(me.size()) / 16000, back + 0.9);
  for (auto* s : {&me, &them}) {
    EXPECT_GT(rms(*s, 0.3, paused - 0.2), 0.05);
    EXPECT_LT(rms(*s, paused + 0.4, back - 0.4), 0.001);
    EXPECT_GT(rms(*s, back + 0.3, back + 0.7), 0.05);
  }
}

TEST(RecordEndToEnd, EveryWayToEndFinishesOnceWithStatusZero) {
  struct Case {
    const char* name;
    std::string input;
    bool closeInput;
  } cases[] = {
      {"stop twice", "stop\nstop\n", false},
      {"stop then end of input", "stop\n", true},
      {"end of input", "", true},
  };
  for (auto& k : cases) {
    Record r;
    auto& c = *r.child;
    ASSERT_TRUE(heard(c, 0.5)) << k.name;
    c.write(k.input);
    if (k.closeInput) c.closeInput();
    EXPECT_EQ(c.wait(), 0) << k.name << c.err();
    EXPECT_TRUE(c.protocolOk()) << k.name << c.protocolError();
    EXPECT_EQ(c.err(), "") << k.name;
    auto me = decoded(r.dir / "me.m4a");
    auto them = decoded(r.dir / "them.m4a");
    EXPECT_EQ(me.size(), them.size()) << k.name;
    EXPECT_NEAR(double(me.size()) / 16000, streamedSeconds(c.events()), 0.02) << k.name;
    EXPECT_GE(double(me.size()) / 16000, 0.45) << k.name;
  }
}

TEST(RecordEndToEnd, AHostThatClosesItsEndStillGetsCompleteFiles) {
  Record r;
  auto& c = *r.child;
  ASSERT_TRUE(heard(c, 1));
  c.closeOutput();
  EXPECT_EQ(c.wait(), 0) << c.err();
  auto me = decoded(r.dir / "me.m4a");
  auto them = decoded(r.dir / "them.m4a");
  EXPECT_EQ(me.size(), them.size());
  EXPECT_GT(double(me.size()) / 16000, 0.9);
}

TEST(RecordEndToEnd, CommandsAfterStopChangeNothingWritten) {
  Record r;
  auto& c = *r.child;
  ASSERT_TRUE(heard(c, 1));
  c.write("stop\npause\nresume\nmic auto\nmic sim-mic\n");
  c.closeInput();
  EXPECT_EQ(c.wait(), 0) << c.err();
  EXPECT_TRUE(c.protocolOk()) << c.protocolError();
  EXPECT_EQ(warnCodes(c.events()), std::vector<std::string>{});
  EXPECT_EQ(c.err(),
            "moving the microphone failed: building it again\n"
            "moving the microphone failed: building it again\n");
  auto me = decoded(r.dir / "me.m4a");
  auto them = decoded(r.dir / "them.m4a");
  EXPECT_EQ(me.size(), them.size());
  EXPECT_NEAR(double(me.size()) / 16000, streamedSeconds(c.events()), 0.02);
  EXPECT_GE(double(me.size()) / 16000, 0.95);
}

TEST(RecordEndToEnd, MicAndUnknownCommands) {
  for (bool testing : {false, true}) {
    Env env;
    if (testing) env["TAVLO_AUDIO_TEST"] = "1";
    Record r(env);
    auto& c = *r.child;
    ASSERT_TRUE(c.waitFor("mic"));
    c.write("mic    ABC-123  \nmic    \nPAUSE\ntest-mic-restart\n");
    pause(0.5);
    c.write("test-mic-rebuild\n");
    // Stops once the rebuilt microphone is announced, not after a guess.
    for (int mics = 1; mics < (testing ? 4 : 2) && c.waitFor("mic");) ++mics;
    c.write("stop\n");
    EXPECT_EQ(c.wait(), 0);
    EXPECT_TRUE(c.protocolOk()) << c.protocolError();
    std::string expected =
        "no microphone ABC-123 here\n"
        "unknown command: mic\n"
        "unknown command: PAUSE\n";
    if (!testing)
      expected +=
          "unknown command: test-mic-restart\n"
          "unknown command: test-mic-rebuild\n";
    EXPECT_EQ(c.err(), expected);
    std::vector<std::string> mics;
    for (auto& e : c.events())
      if (e.type() == "mic") mics.push_back(e.json.dump());
    std::string sim = R"({"name":"Sim Microphone","t":"mic","uid":null})";
    if (testing) {
      EXPECT_EQ(mics, std::vector<std::string>(4, sim));
      EXPECT_EQ(warnCodes(c.events()),
                (std::vector<std::string>{"device-changed", "device-changed"}));
    } else {
      EXPECT_EQ(mics, std::vector<std::string>(2, sim));
      EXPECT_EQ(warnCodes(c.events()), std::vector<std::string>{});
    }
  }
}

TEST(RecordEndToEnd, AScenarioOfDeviceTroubleDrivesAWholeRun) {
  ScratchDir where("scenario");
  auto env = Record::scenario(where, R"(
defaults
device usb in=1 tone=300 amp=0.3 name=USB Microphone
device hdmi out=2 rate=44100 name=HDMI
permission 2
request later
at 0.4 default-output hdmi     # before the answer: no capture yet
at 0.8 answer granted
at 1.4 unplug usb              # the chosen microphone goes away
at 2.2 rate hdmi 48000         # the output changes its rate
at 2.9 stop-engine
)");
  Record r(env, {"--mic", "usb"});
  auto& c = *r.child;
  ASSERT_TRUE(c.waitFor("mic"));
  ASSERT_TRUE(heard(c, 3.6));
  c.write("stop\n");
  ASSERT_EQ(c.wait(), 0) << c.err();
  ASSERT_TRUE(c.protocolOk()) << c.protocolError();
  EXPECT_EQ(warnCodes(c.events()), (std::vector<std::string>{"mic-gone", "device-changed",
                                                             "device-changed", "device-changed"}));
  std::vector<std::string> mics;
  for (auto& e : c.events())
    if (e.type() == "mic") mics.push_back(e.json.dump());
  EXPECT_EQ(mics, (std::vector<std::string>{
                      R"({"name":"USB Microphone","t":"mic","uid":"usb"})",
                      R"({"name":"Sim Microphone","t":"mic","uid":null})",
                      R"({"name":"Sim Microphone","t":"mic","uid":null})",
                  }));
  EXPECT_NE(c.err().find("the chosen microphone went away: using the default microphone\n"),
            std::string::npos)
      << c.err();
  auto me = decoded(r.dir / "me.m4a");
  auto them = decoded(r.dir / "them.m4a");
  EXPECT_EQ(me.size(), them.size());
  EXPECT_NEAR(double(me.size()) / 16000, streamedSeconds(c.events()), 0.02);
  EXPECT_GE(double(me.size()) / 16000, 3.5);
  // The USB microphone's louder tone, then the built-in one.
  EXPECT_GT(rms(me, 0.5, 1.2), 0.15);
  EXPECT_LT(rms(me, 2.5, 2.8), 0.1);
  EXPECT_GT(rms(me, 2.5, 2.8), 0.05);
  // Nothing of them before the answer.
  EXPECT_LT(rms(them, 0.1, 0.7), 0.001);
  EXPECT_GT(rms(them, 1.2, 1.8), 0.05);
}

}  // namespace
}  // namespace tavlo
