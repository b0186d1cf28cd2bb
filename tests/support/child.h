// A program run as the host runs it, for end-to-end tests: lines written to
// its standard input at chosen moments, its standard output read as events
// through the ProtocolReader while it runs, its standard error collected.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/protocol.h"

namespace tavlo::test {

class Child {
 public:
  // Starts `argv` with the environment changed by `env` (nullopt unsets).
  explicit Child(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env = {});
  // Kills the program if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text);
  void closeInput();
  // Stops reading standard output and closes it, as a host that goes away.
  void closeOutput();

  // Waits for the next event, after those already returned, for which
  // `match` holds; nothing on time-out or when the output ended first.
  std::optional<HostEvent> waitFor(const std::function<bool(const HostEvent&)>& match,
                                   double seconds = 10);
  std::optional<HostEvent> waitFor(const std::string& type, double seconds = 10);
  // Waits for the exit: its status; -1 after a signal or when `seconds` ran
  // out (then the program is killed).
  int wait(double seconds = 30);

  std::vector<HostEvent> events() const;
  std::string err() const;
  // The reader's verdict on every byte read so far, and at the end.
  bool protocolOk() const;
  std::string protocolError() const;

 private:
  void pump();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ProtocolReader reader_;
  std::vector<HostEvent> events_;
  std::string errText_;
  size_t cursor_ = 0;
  bool outDone_ = false;
  bool closeOut_ = false;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace tavlo::test
