/*
 * Redirects a descriptor into a temporary file while the object lives. The constructor saves a
 * duplicate of the original and points the descriptor at the file. The destructor restores the
 * original and deletes the file, and text rereads the file by its path.
 */
#include "tests/support/captured_fd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tavlo::test {

CapturedFd::CapturedFd(int fd) : fd_(fd) {
  char name[] = "/tmp/tavlo-captured-XXXXXX";
  int file = mkstemp(name);
  path_ = name;
  saved_ = dup(fd);
  dup2(file, fd);
  close(file);
}

CapturedFd::~CapturedFd() {
  dup2(saved_, fd_);
  close(saved_);
  unlink(path_.c_str());
}

std::string CapturedFd::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tavlo::test
