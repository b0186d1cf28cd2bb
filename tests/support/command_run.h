// Runs a one-shot command in this process, the way the entry would, and
// keeps what it ended with and what it wrote on standard output and error.
#pragma once

#include <functional>
#include <string>

#include "base/process.h"

namespace tavlo::test {

struct CommandRun {
  int status = -1;      // the outcome's status
  std::string message;  // the outcome's message, which the entry would log last
  std::string out;      // standard output while the command ran
  std::string err;      // standard error while it ran, without that message
};

// `process`'s standard-output queue is emptied before the streams are read.
CommandRun runCommand(Process& process, const std::function<Outcome()>& command);

}  // namespace tavlo::test
