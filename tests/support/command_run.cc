/*
 * Flushes both stdio streams, captures descriptors 1 and 2 around the command, and drains the
 * process's output queue before flushing again and reading both captures.
 */
#include "tests/support/command_run.h"

#include <cstdio>

#include "tests/support/captured_fd.h"

namespace tavlo::test {

CommandRun runCommand(Process& process, const std::function<Outcome()>& command) {
  std::fflush(stdout);
  std::fflush(stderr);
  CapturedFd out(1), err(2);
  Outcome outcome = command();
  process.outQ->sync([] {});
  std::fflush(stdout);
  std::fflush(stderr);
  return {outcome.status, outcome.message, out.text(), err.text()};
}

}  // namespace tavlo::test
