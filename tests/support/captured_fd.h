// Sends everything a process writes to one of its file descriptors (standard
// output or error) to a file while the object lives, for tests of events and
// log lines written in-process.
#pragma once

#include <string>

namespace tavlo::test {

class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();  // restores the descriptor
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  int fd_;
  int saved_;
  std::string path_;
};

}  // namespace tavlo::test
