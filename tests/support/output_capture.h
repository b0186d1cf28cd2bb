// Captures what the process writes to standard output (events) and standard
// error (log lines) while a test runs code in-process.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavlo {
struct Process;  // base/process.h
}

namespace tavlo::test {

struct Output {
  std::vector<nlohmann::json> events;  // the JSON lines of standard output
  std::vector<std::string> logs;       // the lines of standard error
};

// Starts capturing both streams; take() waits for the events `process` queued so far
// to be written, then stops and returns what was written.
class OutputCapture {
 public:
  explicit OutputCapture(Process& process);
  ~OutputCapture();
  Output take();

 private:
  Process& process_;
  bool taken_ = false;
};

}  // namespace tavlo::test
