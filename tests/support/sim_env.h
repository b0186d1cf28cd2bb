// A process set up for in-process tests of code on the simulated device
// platform: a virtual clock, the process-wide values, an empty simulated
// platform, and the channel caught. Header-only: only test binaries that link
// the simulated backend include it.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"
#include "platform/dispatch.h"
#include "platform/sim/manual_executor.h"
#include "platform/sim/sim.h"
#include "tests/support/channel_capture.h"

namespace tavlo::test {

class SimEnv {
 public:
  explicit SimEnv(std::vector<std::string> arguments = {"tavlo-audio"},
                  const char* testEnv = nullptr)
      : process(clock, std::move(arguments), testEnv) {
    setExecutor(&clock);
    sim().reset();
  }
  ~SimEnv() {
    sim().reset();
    setExecutor(nullptr);
  }
  SimEnv(const SimEnv&) = delete;
  SimEnv& operator=(const SimEnv&) = delete;

  ManualExecutor clock;
  Process process;  // on the virtual clock
  ChannelCapture channel;
};

}  // namespace tavlo::test
