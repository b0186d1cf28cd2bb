// An hour of random device trouble on the virtual clock. It encodes two
// hours of audio, so it takes tens of seconds: its point is length. Under
// ThreadSanitizer the same number of events come in ten minutes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/channel.h"
#include "tests/support/recorder_rig.h"

namespace tavlo {
namespace {

// Resident memory of this process in kB.
long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

#if defined(__SANITIZE_THREAD__)
constexpr double kRunSeconds = 600;
#else
constexpr double kRunSeconds = 3600;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers hold on to freed memory
#else
constexpr bool kSanitized = false;
#endif

TEST(RecorderSoak, AnHourOfRandomDeviceTrouble) {
  RecorderRig rig({}, "1");
  // An hour of pcm events is half a gigabyte: they go nowhere here.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  redirectChannel(null, null);
  sim().setIoFrames(4800);  // 100 ms cycles keep the virtual hour cheap
  const SimDevice usb = usbMic();
  sim().addDevice(usb);
  sim().addDevice(hdmi());
  rig.start();
  double startMs = nowMs(rig.env.process);

  std::mt19937 rng(20261213);
  auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  bool usbPlugged = true, paused = false;
  int events = 0;
  long memoryAfterWarmUp = 0;
  const char* mics[] = {"sim-mic", "usb", ""};
  const char* outputs[] = {"sim-speakers", "hdmi", ""};
  const double rates[] = {44100, 48000, 96000};
  const SimOp faults[] = {SimOp::tap, SimOp::aggregate, SimOp::deviceStart, SimOp::engineStart,
                          SimOp::bind};
  double t = 0;
  const double meanGap = kRunSeconds / 560;
  while (t < kRunSeconds - 20) {
    double gap = std::uniform_real_distribution<double>(0.05, 2 * meanGap)(rng);
    rig.advancePaced(gap);
    t += gap;
    ++events;
    switch (pick(11)) {
      case 0:
        if (usbPlugged)
          sim().unplug("usb");
        else
          sim().addDevice(usb);
        usbPlugged = !usbPlugged;
        break;
      case 1:
        sim().setDefaultInput(mics[pick(3)]);
        break;
      case 2:
        sim().setDefaultOutput(outputs[pick(3)]);
        break;
      case 3:
        sim().setRate(pick(2) ? "sim-speakers" : (pick(2) ? "hdmi" : "sim-mic"), rates[pick(3)]);
        break;
      case 4:
        sim().stopEngines();
        break;
      case 5:
        rig.command(pick(2) ? "mic usb" : "mic auto");
        break;
      case 6:
        rig.command(pick(2) ? "test-mic-restart" : "test-mic-rebuild");
        break;
      case 7:
        sim().fail(faults[pick(5)], -1 - pick(100), 1 + pick(3));
        break;
      case 8:
        rig.command(paused ? "resume" : "pause");
        paused = !paused;
        break;
      case 9:
        sim().setTapRate(pick(2) ? 0 : rates[pick(3)]);
        break;
      default:
        // Several changes in one burst.
        sim().setDefaultOutput(outputs[pick(2)]);
        rig.advance(0.1);
        t += 0.1;
        sim().setDefaultOutput(outputs[pick(2)]);
        sim().setDefaultInput(mics[pick(2)]);
        break;
    }
    if (!memoryAfterWarmUp && t > kRunSeconds / 6) memoryAfterWarmUp = residentKb();
    // Nothing piles up: at most the two capture objects' platform objects,
    // the timer, a rebuild of each kind and the audio in flight.
    auto c = sim().counts();
    ASSERT_LE(c.taps, 1);
    ASSERT_LE(c.aggregates, 1);
    ASSERT_LE(c.runningEngines, 1);
    ASSERT_LE(c.listeners, 5);
    ASSERT_LE(rig.env.clock.pending(), 40u);
    ASSERT_LT(rig.rec->me->pendingSamples(), 1600u);
    ASSERT_LT(rig.rec->them->pendingSamples(), 1600u);
  }
  // Back to health for the last seconds, then the end of the hour.
  for (SimOp op : faults) sim().fail(op, 0);
  if (!usbPlugged) sim().addDevice(usb);
  sim().setDefaultInput("sim-mic");
  sim().setDefaultOutput("sim-speakers");
  if (paused) rig.command("resume");
  rig.advancePaced(kRunSeconds - t);
  double endMs = nowMs(rig.env.process);
  long memoryAtEnd = residentKb();
  ASSERT_TRUE(rig.finish(120));

  EXPECT_GE(events, 500);
  EXPECT_NEAR(endMs - startMs, kRunSeconds * 1000, 1);
  EXPECT_EQ(rig.rec->me->frames(), rig.rec->them->frames());
  EXPECT_NEAR(double(rig.rec->me->frames()) / 48, endMs, 100);
  EXPECT_TRUE(rig.rec->me->writerCompleted());
  EXPECT_TRUE(rig.rec->them->writerCompleted());
  if (!kSanitized) {
    EXPECT_LT(memoryAtEnd - memoryAfterWarmUp, 16 * 1024);
  }
  close(null);
  std::cout << "soak: " << events << " device events in " << kRunSeconds << " s, resident memory "
            << memoryAfterWarmUp << " kB after a sixth, " << memoryAtEnd << " kB at the end\n";
}

}  // namespace
}  // namespace tavlo
