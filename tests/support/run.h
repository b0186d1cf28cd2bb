// Runs a program as a child process for tests: arguments, environment,
// standard input text, working directory; collects both output streams and
// the exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                                      // written to stdin, then closed
  std::map<std::string, std::optional<std::string>> env;  // set, or unset when nullopt
  std::string cwd;                                        // empty: the current one
  double timeoutSeconds = 60;                             // then SIGKILL
};

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// What a child run with its output thrown away cost, for benchmarks.
struct ChildUsage {
  bool ok = false;                      // it ran and exited with status 0
  double wall = 0, cpu = 0, rssMb = 0;  // seconds, CPU seconds (user + system), peak MB
};
ChildUsage measuredRun(const std::vector<std::string>& argv);

// This process's environment with `changes` applied (nullopt unsets), as
// "NAME=value" strings.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);
// Pointers to `strings` ending in nullptr, for exec; valid while they are.
std::vector<char*> execArray(const std::vector<std::string>& strings);

// A fresh empty directory under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

}  // namespace tavlo::test
