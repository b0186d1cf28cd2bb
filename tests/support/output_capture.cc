/*
 * Captures standard output and error with googletest's capture functions from construction until
 * take(), then splits the output into JSON-object events and other lines.
 */
#include "tests/support/output_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/process.h"

namespace tavlo::test {

OutputCapture::OutputCapture(Process& process) : process_(process) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
}

OutputCapture::~OutputCapture() {
  // Ends the capture even when the test never took it.
  if (!taken_) take();
}

Output OutputCapture::take() {
  taken_ = true;
  // Writes everything queued first; otherwise late events would miss the capture.
  process_.outQ->sync([] {});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  Output o;
  std::istringstream outLines(out), errLines(err);
  for (std::string line; std::getline(outLines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    // Lines that are not JSON objects are printed again, now that the capture has stopped.
    if (!event.is_discarded() && event.is_object())
      o.events.push_back(event);
    else
      std::printf("%s\n", line.c_str());  // the test's own messages
  }
  for (std::string line; std::getline(errLines, line);) o.logs.push_back(line);
  return o;
}

}  // namespace tavlo::test
