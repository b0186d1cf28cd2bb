// Catches what `send` and `log` write, for tests that run the program's code
// in process: events go through the ProtocolReader, log lines are kept.
#pragma once

#include <string>
#include <vector>

#include "tests/support/protocol.h"

namespace tavlo::test {

class ChannelCapture {
 public:
  ChannelCapture();   // points the channel at two files of its own
  ~ChannelCapture();  // and back at standard output and standard error
  ChannelCapture(const ChannelCapture&) = delete;
  ChannelCapture& operator=(const ChannelCapture&) = delete;

  // The bytes written to the event stream so far.
  std::string eventStream() const;
  // Every event written so far; a malformed stream fails the test.
  std::vector<HostEvent> events() const;
  // Events of type `t`, and how many there are.
  std::vector<HostEvent> events(const std::string& t) const;
  int count(const std::string& t) const { return int(events(t).size()); }
  // Warn events of `code`.
  int warnings(const std::string& code) const;
  // Every log line written so far, and how often `line` was written.
  std::vector<std::string> logLines() const;
  int logged(const std::string& line) const;
  std::string logs() const;

 private:
  int events_ = -1;
  int logs_ = -1;
};

}  // namespace tavlo::test
