/*
 * Points the program's event and log channel at two anonymous memory files and reads them back on
 * demand. Each query rereads a whole file from offset zero with pread, so the writer's offset is
 * left alone and repeated calls see everything written so far. Events are reparsed on every call
 * and then filtered by type or by warn code.
 */
#include "tests/support/channel_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/channel.h"

namespace tavlo::test {
namespace {

std::string contents(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    // Reading stops at end of file or on the first error, keeping what was read so far.
    if (n <= 0) break;
    out.append(buf, size_t(n));
    at += n;
  }
  return out;
}

}  // namespace

ChannelCapture::ChannelCapture() {
  events_ = memfd_create("tavlo-events", MFD_CLOEXEC);
  logs_ = memfd_create("tavlo-log", MFD_CLOEXEC);
  redirectChannel(events_, logs_);
}

ChannelCapture::~ChannelCapture() {
  // The channel goes back to descriptors 1 and 2 before the memory files close, so later writes
  // never reach a closed descriptor.
  redirectChannel(1, 2);
  close(events_);
  close(logs_);
}

std::string ChannelCapture::eventStream() const {
  return contents(events_);
}

std::vector<HostEvent> ChannelCapture::events() const {
  std::string error;
  auto parsed = parseEvents(eventStream(), &error);
  if (!parsed) {
    ADD_FAILURE() << "malformed event stream: " << error;
    return {};
  }
  return *parsed;
}

std::vector<HostEvent> ChannelCapture::events(const std::string& t) const {
  std::vector<HostEvent> out;
  for (auto& e : events())
    if (e.type() == t) out.push_back(e);
  return out;
}

int ChannelCapture::warnings(const std::string& code) const {
  int n = 0;
  for (auto& e : events("warn"))
    if (e.json.value("code", "") == code) ++n;
  return n;
}

std::vector<std::string> ChannelCapture::logLines() const {
  std::vector<std::string> lines;
  std::string all = contents(logs_);
  size_t at = 0;
  while (at < all.size()) {
    size_t eol = all.find('\n', at);
    if (eol == std::string::npos) eol = all.size();
    lines.push_back(all.substr(at, eol - at));
    // A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines.
    at = eol + 1;
  }
  return lines;
}

int ChannelCapture::logged(const std::string& line) const {
  int n = 0;
  for (auto& l : logLines())
    if (l == line) ++n;
  return n;
}

std::string ChannelCapture::logs() const {
  return contents(logs_);
}

}  // namespace tavlo::test
