// The recorder on real queues, with the simulated platform's IO thread and
// device trouble coming from the test's own thread: what ThreadSanitizer
// watches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/process.h"
#include "platform/sim/sim.h"
#include "recorder/recorder.h"
#include "tests/support/channel_capture.h"
#include "tests/support/scratch_dir.h"

namespace tavlo {
namespace {

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

TEST(RecorderThreads, DeviceTroubleOnRealQueues) {
  ScratchDir dir("threads");
  setExecutor(nullptr);
  Process process(executor(), {"tavlo-audio", "record", "--dir", dir.path().string()}, "1");
  sim().reset();
  sim().useDefaults();
  SimDevice usb;
  usb.uid = "usb";
  usb.name = "USB";
  usb.inputChannels = 1;
  sim().addDevice(usb);
  SimDevice hdmi;
  hdmi.uid = "hdmi";
  hdmi.outputChannels = 2;
  sim().addDevice(hdmi);
  test::ChannelCapture channel;

  auto rec = std::make_unique<Recorder>(process, dir.path().string());
  std::atomic<int> ended{0};
  rec->endProcess = [&ended] { ++ended; };
  Recorder* r = rec.get();
  process.work->async([r] { r->start(); });
  pause(0.3);
  sim().setDefaultOutput("hdmi");
  process.work->async([r] { r->command("mic usb"); });
  pause(0.4);
  sim().stopEngines();
  sim().setRate("hdmi", 44100);
  process.work->async([r] { r->command("test-mic-rebuild"); });
  pause(0.4);
  sim().unplug("usb");
  process.work->async([r] { r->command("pause"); });
  pause(0.2);
  process.work->async([r] { r->command("resume"); });
  // Long enough for the microphone that took over to settle and deliver.
  pause(1.0);
  process.work->async([r] { r->finish(); });
  for (int i = 0; i < 2000 && ended == 0; ++i) pause(0.005);
  ASSERT_EQ(ended, 1);

  // Quiet every thread before the recorder goes.
  sim().reset();
  process.work->sync([] {});
  process.outQ->sync([] {});
  int64_t mePts = 0, themPts = 0;
  process.work->sync([&] {
    mePts = r->me->frames();
    themPts = r->them->frames();
  });
  EXPECT_EQ(mePts, themPts);
  EXPECT_GT(mePts, 48000);
  EXPECT_GE(channel.warnings("device-changed"), 4);
  EXPECT_EQ(channel.warnings("mic-gone"), 1);
  EXPECT_GT(channel.count("pcm"), 20);
  rec.reset();
}

}  // namespace
}  // namespace tavlo
