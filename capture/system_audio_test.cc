/*
 * Drives SystemAudio against the simulated platform in SimEnv. The fixture sets up a default
 * output, this process, its host and a player, and builds the object with a callback that records
 * each buffer, its heard time and whether it ran on the work queue; rate-change calls are counted.
 * Each test calls start, advances the simulated clock so IO cycles run, then checks what was
 * delivered, what the simulator holds (tap, aggregate, IO procs, listeners) and what was logged.
 * The fixture stops the object itself, since SystemAudio's destructor only releases its callbacks.
 */
#include "capture/system_audio.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/channel.h"
#include "tests/support/sim_env.h"

namespace tavlo {
namespace {

using test::SimEnv;

// One delivery as the callback saw it; onWork records whether the callback ran on the work queue,
// which the capture test checks for every buffer.
struct Got {
  PcmBufferPtr buffer;
  std::optional<double> heardMs;
  bool onWork;
};

// A platform with speakers, this process, its host and a player; the tap
// hears the player (1000 Hz, 0.1) and not the host (660 Hz, 0.3).
class SystemAudioTest : public ::testing::Test {
 protected:
  // The process added with 100, 50 matches setSelf's pair and the one added with 50 is its host;
  // the exclusion list checked later holds exactly these two, while the one added with 700 stays
  // in the mix.
  SystemAudioTest() {
    sim().setSelf(100, 50);
    SimDevice speakers;
    speakers.uid = "speakers";
    speakers.name = "Speakers";
    speakers.outputChannels = 2;
    sim().addDevice(speakers);
    sim().setDefaultOutput("speakers");
    self = sim().addProcess(100, 50);
    host = sim().addProcess(50, 1, SimSource{660, 0.3, ""});
    sim().addProcess(700, 1, SimSource{1000, 0.1, ""});
    sys = std::make_unique<SystemAudio>(env.process,
                                        [this](const PcmBufferPtr& b, std::optional<double> ms) {
                                          got.push_back(Got{b, ms, env.process.work->isCurrent()});
                                        });
    sys->onRateChange = [this] { ++rateChanges; };
  }
  // SystemAudio's destructor releases only the callbacks, so stop here is what tears down tap,
  // device and listeners after a test that left it running.
  ~SystemAudioTest() override {
    if (sys) sys->stop();
  }

  // Largest absolute sample of channel 0 over every delivered buffer, 0 when nothing arrived; a
  // value near the player's 0.1 shows the host's 0.3 tone is not in the mix.
  float peak() const {
    float p = 0;
    for (auto& g : got)
      for (uint32_t i = 0; i < g.buffer->frameLength(); ++i)
        p = std::max(p, std::fabs(g.buffer->channel(0)[i]));
    return p;
  }

  SimEnv env;
  AudioObjectId self = 0, host = 0;
  std::unique_ptr<SystemAudio> sys;
  std::vector<Got> got;
  int rateChanges = 0;
};

// At -2000 ppm the device runs at 0.998 of host speed: 10 s of host time hold 479040 device
// frames, 998 cycles of 480, each heard 10 / 0.998 ≈ 10.02 ms after the one before.
TEST_F(SystemAudioTest, ASkewedOutputClockPacesWhatTheTapDelivers) {
  // 2000 ppm slow: 10 s of host time hold 9.98 s of the device's frames,
  // each cycle stamped with the host time it was heard.
  sim().setSkew("speakers", -2000);
  ASSERT_TRUE(sys->start());
  env.clock.advance(10);
  ASSERT_EQ(got.size(), 998u);
  for (size_t i = 1; i < got.size(); ++i)
    ASSERT_NEAR(*got[i].heardMs - *got[i - 1].heardMs, 10 / 0.998, 1e-6) << i;
  // The player's tone is heard at 1000 Hz on the host clock: 1002 Hz in
  // the device's frames.
  std::vector<float> all;
  // Joins the first 480 samples of each cycle into one run of device frames; the loop below uses
  // the first 48000 of them, one device second.
  for (auto& g : got) all.insert(all.end(), g.buffer->channel(0), g.buffer->channel(0) + 480);
  double at = 0, atNominal = 0;
  // Single-bin DFT at two frequencies; 2·|X|/N is a real sine's amplitude. A 1000 Hz tone on the
  // host clock spans 1000 / 0.998 ≈ 1002.004 cycles per 48000 device frames, so the energy must
  // sit there and not at 1000.
  for (double hz : {1002.004, 1000.0}) {
    double w = 2 * M_PI * hz / 48000, re = 0, im = 0;
    for (size_t i = 0; i < 48000; ++i) {
      re += all[i] * std::cos(w * double(i));
      im += all[i] * std::sin(w * double(i));
    }
    (hz == 1000.0 ? atNominal : at) = 2 * std::hypot(re, im) / 48000;
  }
  EXPECT_NEAR(at, 0.1, 0.002);
  EXPECT_LT(atNominal, 0.01);
}

// Checks the objects start builds: a private, unmuted tap with stereo mixdown that excludes
// exactly self and host, and a private, non-stacked aggregate on the speakers with its own uid,
// listing the tap with drift set.
TEST_F(SystemAudioTest, CapturesWhatOthersPlayStampedWithTheHostClock) {
  ASSERT_TRUE(sys->start());
  auto tap = sim().lastTap();
  EXPECT_EQ(tap.name, "Tavlo");
  EXPECT_TRUE(tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, TapMuteBehavior::unmuted);
  EXPECT_TRUE(tap.stereoMixdown);
  std::sort(tap.excludedProcesses.begin(), tap.excludedProcesses.end());
  EXPECT_EQ(tap.excludedProcesses,
            (std::vector<AudioObjectId>{std::min(self, host), std::max(self, host)}));
  auto agg = sim().lastAggregate();
  EXPECT_EQ(agg["name"], "Tavlo");
  EXPECT_EQ(agg["master"], "speakers");
  EXPECT_EQ(agg["subdevices"], nlohmann::json::parse(R"([{"uid":"speakers"}])"));
  EXPECT_EQ(agg["private"], true);
  EXPECT_EQ(agg["stacked"], false);
  EXPECT_EQ(agg["tapautostart"], false);
  EXPECT_EQ(agg["taps"][0]["uid"], tap.uuid);
  EXPECT_EQ(agg["taps"][0]["drift"], true);
  EXPECT_NE(agg["uid"], tap.uuid);
  EXPECT_EQ(sys->rate, 48000);

  double startMs = nowMs(env.process);
  env.clock.advance(0.1);
  ASSERT_EQ(got.size(), 10u);  // 480-frame cycles at 48 kHz
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].onWork);
    EXPECT_EQ(got[i].buffer->format(), (AudioFormat{48000, 1, false}));
    EXPECT_EQ(got[i].buffer->frameLength(), 480u);
    ASSERT_TRUE(got[i].heardMs);
    // Cycle i is heard i × 10 ms after the start time, since 480 frames at 48000 Hz last 10 ms.
    EXPECT_NEAR(*got[i].heardMs, startMs + 10.0 * double(i), 1e-6);
  }
  EXPECT_NEAR(peak(), 0.1, 0.002);  // the player only

  // Every start makes fresh UUIDs.
  sys->stop();
  ASSERT_TRUE(sys->start());
  EXPECT_NE(sim().lastTap().uuid, tap.uuid);
  EXPECT_NE(sim().lastAggregate()["uid"], agg["uid"]);
}

// stop on a never-started object must do nothing. After one start there is one tap, one aggregate,
// one running device and two listeners, one per watched rate; two stops in a row leave none and
// zero every handle.
TEST_F(SystemAudioTest, StopTearsDownAndIsSafeTwice) {
  sys->stop();  // never started
  ASSERT_TRUE(sys->start());
  auto c = sim().counts();
  EXPECT_EQ(c.taps, 1);
  EXPECT_EQ(c.aggregates, 1);
  EXPECT_EQ(c.runningDevices, 1);
  EXPECT_EQ(c.listeners, 2);
  sys->stop();
  sys->stop();
  c = sim().counts();
  EXPECT_EQ(c.taps + c.aggregates + c.ioProcs + c.listeners, 0);
  EXPECT_EQ(sys->tap, 0u);
  EXPECT_EQ(sys->agg, 0u);
  EXPECT_FALSE(sys->proc);
  // No cycles arrive after stop, even as the clock runs.
  env.clock.advance(0.1);
  EXPECT_TRUE(got.empty());
}

// Each case makes one step fail with the given status. start must return false, log that step's
// line with the status, and leave no tap, aggregate, IO proc or listener, so the next case starts
// from an idle object.
TEST_F(SystemAudioTest, EachFailingStepLogsAndTearsDown) {
  struct Case {
    SimOp op;
    Status status;
    const char* line;
  } cases[] = {
      {SimOp::tap, -50, "tap failed: -50"},
      {SimOp::tapFormat, 1852797029, "tap format failed: 1852797029"},
      {SimOp::aggregate, -10851, "aggregate device failed: -10851"},
      {SimOp::ioProc, 560226676, "io proc failed: 560226676"},
      {SimOp::deviceStart, -1, "start failed: -1"},
  };
  for (auto& c : cases) {
    sim().fail(c.op, c.status, 1);
    EXPECT_FALSE(sys->start()) << c.line;
    EXPECT_EQ(env.channel.logged(c.line), 1) << env.channel.logs();
    auto n = sim().counts();
    EXPECT_EQ(n.taps + n.aggregates + n.ioProcs + n.listeners, 0) << c.line;
    EXPECT_EQ(sys->tap + sys->agg, 0u);
  }
  // With no default output, start fails before it makes a tap.
  sim().setDefaultOutput("");
  EXPECT_FALSE(sys->start());
  EXPECT_EQ(env.channel.logged("no output device"), 1);
  EXPECT_EQ(sim().counts().taps, 0);
  env.clock.advance(0.1);
  EXPECT_TRUE(got.empty());
}

// The tap says 48000 while the device runs at 44100: rate follows the device, the disagreement is
// logged once, and delivered buffers carry 44100 Hz.
TEST_F(SystemAudioTest, DeviceRateWinsOverTheTapFormat) {
  sim().setRate("speakers", 44100);
  sim().setTapRate(48000);
  ASSERT_TRUE(sys->start());
  EXPECT_EQ(env.channel.logged("the tap says 48000 Hz, the device runs at 44100 Hz"), 1);
  EXPECT_EQ(sys->rate, 44100);
  env.clock.advance(0.05);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].buffer->format().sampleRate, 44100);
}

// A device rate that can't be read is not a disagreement, so rate stays at the tap's 32000. The
// empty log also covers the first start, where both rates agree.
TEST_F(SystemAudioTest, AgreeingRatesOrAnUnreadableDeviceRateKeepTheTapRate) {
  ASSERT_TRUE(sys->start());
  sys->stop();
  sim().setTapRate(32000);
  sim().fail(SimOp::rateRead, -1, 1);
  ASSERT_TRUE(sys->start());
  EXPECT_EQ(sys->rate, 32000);
  EXPECT_EQ(env.channel.logLines(), std::vector<std::string>{});
}

// Interleaved stereo and non-interleaved mono are read, and the mono copy still peaks at the
// player's 0.1; non-interleaved stereo delivers nothing, though start still succeeds.
TEST_F(SystemAudioTest, TapFormatsThatCanAndCannotBeRead) {
  struct Case {
    uint32_t channels;
    bool interleaved;
    bool delivers;
  } cases[] = {{2, true, true}, {1, false, true}, {2, false, false}};
  for (auto& c : cases) {
    got.clear();
    sim().setTapFormat(c.channels, c.interleaved);
    ASSERT_TRUE(sys->start());
    env.clock.advance(0.05);
    sys->stop();
    EXPECT_EQ(!got.empty(), c.delivers) << c.channels << " " << c.interleaved;
    if (c.delivers) {
      EXPECT_NEAR(peak(), 0.1, 0.002);
    }
  }
}

TEST_F(SystemAudioTest, TheLastMatchingBufferIsTheTapStream) {
  // A headset: the output device has a two-channel input stream of its own,
  // louder than anything played, ahead of the tap's stream in the list.
  SimDevice headset;
  headset.uid = "headset";
  headset.inputChannels = 2;
  headset.outputChannels = 2;
  headset.source = SimSource{300, 0.8, ""};
  sim().addDevice(headset);
  sim().setDefaultOutput("headset");
  ASSERT_TRUE(sys->start());
  env.clock.advance(0.05);
  ASSERT_FALSE(got.empty());
  // A peak near 0.8 would mean the headset's own input stream had been taken.
  EXPECT_NEAR(peak(), 0.1, 0.002);
}

// Without a valid host time, cycles still arrive, each with heardMs empty.
TEST_F(SystemAudioTest, NoHostTimeMeansNoHeardTime) {
  sim().setHostTimeValid(false);
  ASSERT_TRUE(sys->start());
  env.clock.advance(0.05);
  ASSERT_FALSE(got.empty());
  for (auto& g : got) EXPECT_FALSE(g.heardMs);
}

// The tap listener counts only a change away from the tap's rate at start, so 44100 counts and the
// return to 48000 does not. The device listener compares what it reads with `rate`: two quick
// changes both read 96000 when they run, taking rateChanges from 2 to 4.
TEST_F(SystemAudioTest, RateNotifications) {
  sim().setTapRate(48000);
  ASSERT_TRUE(sys->start());
  sim().setTapRate(44100);
  env.clock.runUntilIdle();
  EXPECT_EQ(rateChanges, 1);
  // Back at its starting value: nothing.
  sim().setTapRate(48000);
  env.clock.runUntilIdle();
  EXPECT_EQ(rateChanges, 1);
  EXPECT_EQ(env.channel.logged("the tap's rate changed to 44100 Hz"), 1);
  // The device's rate: every notice of a rate other than `rate` counts, the
  // listener reading the rate when it runs.
  sim().setRate("speakers", 96000);
  env.clock.runUntilIdle();
  EXPECT_EQ(rateChanges, 2);
  EXPECT_EQ(env.channel.logged("the device's rate changed to 96000 Hz"), 1);
  sim().setRate("speakers", 44100);
  sim().setRate("speakers", 96000);
  env.clock.runUntilIdle();
  EXPECT_EQ(rateChanges, 4);
  // Nothing restarts inside the test, so rate keeps its value from start.
  EXPECT_EQ(sys->rate, 48000);
}

// Listener calls queued before the object goes reach it only through the weak self_. Once reset
// has destroyed it, they find nothing and neither count nor log.
TEST_F(SystemAudioTest, NoticesAfterTheObjectIsGoneDoNothing) {
  ASSERT_TRUE(sys->start());
  sim().setRate("speakers", 44100);  // listener calls now queued on work
  // Moving the object out and resetting it destroys it without stop; the fixture's destructor then
  // sees a null sys and does nothing.
  auto leftover = std::move(sys);
  leftover.reset();
  env.clock.runUntilIdle();
  EXPECT_EQ(rateChanges, 0);
  EXPECT_EQ(env.channel.logLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavlo
