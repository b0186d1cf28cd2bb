// A Recorder on the simulated platform and the virtual clock, for the
// recorder's tests: the default devices, a recording directory of its own,
// and a finish that waits for the track files to close.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recorder/recorder.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_env.h"

namespace tavlo {

class RecorderRig {
 public:
  explicit RecorderRig(std::vector<std::string> options = {}, const char* testEnv = nullptr)
      : dir("recorder"), env(arguments(dir.path().string(), options), testEnv) {
    sim().useDefaults();
  }
  ~RecorderRig() {
    // Drop the recorder before the platform and the clock it runs on.
    env.clock.runUntilIdle();
    rec.reset();
  }

  // Makes the recorder and runs its start on `work`.
  void start() {
    rec = std::make_unique<Recorder>(env.process, dir.path().string());
    rec->endProcess = [this] { ++ended; };
    env.process.work->async([this] { rec->start(); });
    env.clock.runUntilIdle();
  }

  // Queues `fn` on `work` and runs what is due now.
  template <typename Fn>
  void onWork(Fn fn) {
    env.process.work->async([this, fn] { fn(*rec); });
    env.clock.runUntilIdle();
  }

  void command(const std::string& line) {
    onWork([line](Recorder& r) { r.command(line); });
  }

  // Finishes and waits, on the real clock, until the files are closed and
  // the end queued on outQ has run.
  bool finish(double seconds = 30) {
    onWork([](Recorder& r) { r.finish(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (ended == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      env.clock.runUntilIdle();
    }
    return true;
  }

  void advance(double seconds) { env.clock.advance(seconds); }
  // Moves the clock in steps the track writers keep up with, so that the
  // recording never waits on a full writer queue (with steps no longer than
  // the capture cycles, not even on a loaded machine).
  void advancePaced(double seconds, double most = 1.0) {
    while (seconds > 0) {
      double step = std::min(seconds, most);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!(rec->me->readyForMoreData() && rec->them->readyForMoreData()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      advance(step);
      seconds -= step;
    }
  }
  test::ChannelCapture& channel() { return env.channel; }

  ScratchDir dir;
  test::SimEnv env;
  std::unique_ptr<Recorder> rec;
  int ended = 0;

 private:
  static std::vector<std::string> arguments(const std::string& dir,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> args = {"tavlo-audio", "record", "--dir", dir};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
};

// A USB microphone ("usb") that hums at 300 Hz, and an HDMI output ("hdmi").
inline SimDevice usbMic() {
  SimDevice d;
  d.uid = "usb";
  d.name = "USB Mic";
  d.inputChannels = 1;
  d.source = SimSource{300, 0.3, ""};
  return d;
}

inline SimDevice hdmi() {
  SimDevice d;
  d.uid = "hdmi";
  d.name = "HDMI";
  d.outputChannels = 2;
  return d;
}

}  // namespace tavlo
