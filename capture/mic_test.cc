#include "capture/mic.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/channel.h"
#include "base/process.h"
#include "tests/support/sim_env.h"

namespace tavlo {
namespace {

using test::SimEnv;

// The first 400 ms of each stream the engine records are held while their
// heard times settle, then handed on at once.
constexpr double kSettle = 0.4;

// A two-channel built-in microphone as the default input, and a USB one.
class MicTest : public ::testing::Test {
 protected:
  MicTest() {
    SimDevice builtIn;
    builtIn.uid = "built-in";
    builtIn.name = "Built-in";
    builtIn.inputChannels = 2;
    builtIn.source = SimSource{440, 0.1, ""};
    builtInId = sim().addDevice(builtIn);
    SimDevice usb;
    usb.uid = "usb";
    usb.name = "USB";
    usb.inputChannels = 1;
    usb.source = SimSource{440, 0.5, ""};
    usbId = sim().addDevice(usb);
    sim().setDefaultInput("built-in");
    mic = std::make_unique<Mic>(env.process,
                                [this](const PcmBufferPtr& b, std::optional<double> heardMs) {
                                  EXPECT_TRUE(env.process.work->isCurrent());
                                  got.push_back(b);
                                  heard.push_back(heardMs);
                                });
  }
  ~MicTest() override { mic->stop(); }

  float peak() const {
    float p = 0;
    for (auto& b : got)
      for (uint32_t i = 0; i < b->frameLength(); ++i) p = std::max(p, std::fabs(b->channel(0)[i]));
    return p;
  }

  SimEnv env;
  AudioObjectId builtInId = 0, usbId = 0;
  std::unique_ptr<Mic> mic;
  std::vector<PcmBufferPtr> got;
  std::vector<std::optional<double>> heard;
};

TEST_F(MicTest, DeliversTenthSecondMonoBuffersOfTheFirstChannel) {
  ASSERT_TRUE(mic->start());
  ASSERT_TRUE(mic->engine);
  env.clock.advance(0.5);
  ASSERT_EQ(got.size(), 5u);
  for (auto& b : got) {
    EXPECT_EQ(b->format(), (AudioFormat{48000, 1, false}));
    EXPECT_EQ(b->frameLength(), 4800u);
  }
  // The second channel carries the inverted signal: a mix would be silent.
  EXPECT_NEAR(peak(), 0.1, 0.002);
  // Each buffer comes with the time its first frame was heard: 100 ms apart,
  // the first heard when the engine started.
  ASSERT_EQ(heard.size(), 5u);
  for (size_t i = 0; i < heard.size(); ++i) {
    ASSERT_TRUE(heard[i]);
    EXPECT_NEAR(*heard[i], *heard[0] + 100.0 * double(i), 1e-6);
  }
  EXPECT_NEAR(*heard[0], nowMs(env.process) - 500, 0.01);
  EXPECT_EQ(env.channel.logLines(), std::vector<std::string>{});
}

TEST_F(MicTest, TapSizeIsATenthOfTheRate) {
  for (double rate : {44100.0, 16000.0}) {
    got.clear();
    sim().setRate("built-in", rate);
    ASSERT_TRUE(mic->start());
    env.clock.advance(kSettle);
    mic->stop();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0]->frameLength(), uint32_t(rate / 10));
    EXPECT_EQ(got[0]->format().sampleRate, rate);
  }
}

TEST_F(MicTest, ASkewedDeviceClockPacesTheBuffersAgainstTheHostClock) {
  // 5000 ppm fast: 20 s of host time hold 20.1 s of the device's frames.
  std::string error;
  ASSERT_TRUE(sim().loadScenario("skew built-in +5000", &error)) << error;
  env.clock.runUntilIdle();
  ASSERT_TRUE(mic->start());
  env.clock.advance(20);
  EXPECT_EQ(got.size(), 201u);
  ASSERT_EQ(heard.size(), got.size());
  // The blocks held while the stream settles are placed at the nominal rate
  // from the earliest of them; each later one carries its own time.
  for (size_t i = 1; i < 4; ++i) ASSERT_NEAR(*heard[i] - *heard[i - 1], 100, 1e-6) << i;
  for (size_t i = 5; i < heard.size(); ++i)
    ASSERT_NEAR(*heard[i] - *heard[i - 1], 100 / 1.005, 1e-6) << i;
  // Back to the host's pace after the buffer under way, without a jump.
  sim().setSkew("built-in", 0);
  size_t before = heard.size();
  env.clock.advance(1);
  ASSERT_GT(heard.size(), before + 8);
  EXPECT_NEAR(*heard[before] - *heard[before - 1], 100 / 1.005, 1e-6);
  EXPECT_NEAR(*heard[before + 1] - *heard[before], 100 / 1.005, 1e-6);
  for (size_t i = before + 2; i < heard.size(); ++i)
    EXPECT_NEAR(*heard[i] - *heard[i - 1], 100, 1e-6) << i;
  EXPECT_FALSE(sim().loadScenario("skew built-in fast"));
  EXPECT_FALSE(sim().loadScenario("skew built-in"));
}

TEST_F(MicTest, ClientSideFollowsTheHardwareRate) {
  sim().setClientRate("built-in", 44100);
  ASSERT_TRUE(mic->start());
  EXPECT_EQ(env.channel.logged("the microphone runs at 48000 Hz, not 44100: following it"), 1);
  env.clock.advance(kSettle);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->format().sampleRate, 48000);
  EXPECT_EQ(got[0]->frameLength(), 4800u);
}

TEST_F(MicTest, ARefusedRateStillTaps) {
  sim().setClientRate("built-in", 44100);
  sim().fail(SimOp::rateSet, -10868);
  ASSERT_TRUE(mic->start());
  EXPECT_EQ(env.channel.logged("couldn't set the microphone's rate: -10868"), 1);
  env.clock.advance(kSettle);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->frameLength(), 4410u);
}

TEST_F(MicTest, ARefusedDeviceFallsBackToTheDefault) {
  sim().fail(SimOp::bind, -10851, 1);
  mic->device = usbId;
  ASSERT_TRUE(mic->start());
  EXPECT_EQ(env.channel.logged("couldn't choose the microphone: -10851"), 1);
  EXPECT_EQ(mic->device, std::nullopt);
  env.clock.advance(kSettle);
  EXPECT_NEAR(peak(), 0.1, 0.002);  // the built-in one
}

TEST_F(MicTest, AChosenDeviceIsBound) {
  mic->device = usbId;
  ASSERT_TRUE(mic->start());
  env.clock.advance(kSettle);
  EXPECT_NEAR(peak(), 0.5, 0.01);
}

TEST_F(MicTest, NoInputDeviceStartsNothing) {
  sim().unplug("built-in");
  sim().unplug("usb");
  EXPECT_FALSE(mic->start());
  EXPECT_EQ(env.channel.logged("no microphone"), 1);
  EXPECT_FALSE(mic->engine);
  EXPECT_EQ(sim().counts().enginesStarted, 0);
}

TEST_F(MicTest, EngineFailures) {
  sim().fail(SimOp::engineStart, -1, 1, "it broke");
  EXPECT_FALSE(mic->start());
  EXPECT_EQ(env.channel.logged("microphone failed: it broke"), 1);
  EXPECT_FALSE(mic->engine);

  ASSERT_TRUE(mic->start());
  mic->engine->stop();
  sim().fail(SimOp::engineStart, -1, 1, "still broken");
  EXPECT_FALSE(mic->restart());
  EXPECT_EQ(env.channel.logged("microphone restart failed: still broken"), 1);
  EXPECT_TRUE(mic->engine);

  sim().fail(SimOp::engineStart, -1, 1, "no move");
  EXPECT_FALSE(mic->move(usbId));
  EXPECT_EQ(env.channel.logged("microphone move failed: no move"), 1);
  EXPECT_EQ(mic->device, std::nullopt);
}

TEST_F(MicTest, RestartAndMove) {
  EXPECT_FALSE(mic->restart());  // no engine
  EXPECT_FALSE(mic->move(usbId));
  ASSERT_TRUE(mic->start());
  auto engine = mic->engine;
  EXPECT_TRUE(mic->restart());  // running: untouched
  EXPECT_EQ(mic->engine, engine);
  env.clock.advance(kSettle);
  EXPECT_EQ(got.size(), 4u);

  engine->stop();
  env.clock.advance(kSettle);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_TRUE(mic->restart());
  env.clock.advance(kSettle);
  EXPECT_EQ(got.size(), 8u);

  ASSERT_TRUE(mic->move(usbId));
  EXPECT_EQ(mic->device, usbId);
  got.clear();
  env.clock.advance(kSettle);
  EXPECT_NEAR(peak(), 0.5, 0.01);

  // A refused bind leaves the engine stopped and the device as it was.
  sim().fail(SimOp::bind, -10851, 1);
  EXPECT_FALSE(mic->move(builtInId));
  EXPECT_EQ(mic->device, usbId);
  EXPECT_FALSE(mic->engine->isRunning());
  got.clear();
  env.clock.advance(kSettle);
  EXPECT_TRUE(got.empty());
}

TEST_F(MicTest, StopDropsTheEngineAndBuffersStop) {
  ASSERT_TRUE(mic->start());
  mic->stop();
  EXPECT_FALSE(mic->engine);
  mic->stop();
  env.clock.advance(0.3);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(sim().counts().runningEngines, 0);
}

}  // namespace
}  // namespace tavlo
