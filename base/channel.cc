/*
 * Serialises events into the wire format and writes them to the host channel, and converts both
 * clocks to milliseconds since start-up. `send` builds the bytes on the caller's thread and queues
 * one writeAll on outQ, so writes leave in queue order. A failed write fetches the handler under
 * handlerMu and posts it to `work`. The descriptors are atomics read when the write runs, so
 * redirectChannel also reaches writes already queued.
 */
#include "base/channel.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/process.h"

namespace tavlo {
namespace {

// The host channel's descriptors, moved only by tests.
std::atomic<int> eventFd{1};
std::atomic<int> logFd{2};

void onWriteFailed(Process& process) {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(process.handlerMu);
    handler = process.writeFailed;
  }
  // The handler is copied under the lock and posted after it is released, so the mutex guards only
  // the copy. An unset handler posts nothing, and every failed write posts again.
  if (handler) process.work->async(handler);
}

}  // namespace

std::string eventBytes(const Event& event, std::span<const float> payload) {
  // nlohmann::json keeps object keys in a std::map, so they come out sorted.
  // Text from outside (device names, transcripts) may hold invalid UTF-8: it
  // is replaced rather than allowed to abort the process.
  std::string bytes = event.dump(-1, ' ', false, Event::error_handler_t::replace);
  bytes.push_back('\n');
  if (!payload.empty()) {
    size_t at = bytes.size();
    bytes.resize(at + payload.size() * sizeof(float));
    static_assert(sizeof(float) == 4);
    // On a little-endian host the floats' memory is already in wire order; otherwise each sample's
    // bits are emitted low byte first by shifting.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes.data() + at, payload.data(), payload.size() * sizeof(float));
    } else {
      for (size_t i = 0; i < payload.size(); ++i) {
        uint32_t v;
        std::memcpy(&v, &payload[i], 4);
        for (int b = 0; b < 4; ++b) bytes[at + i * 4 + b] = char((v >> (8 * b)) & 0xff);
      }
    }
  }
  return bytes;
}

void send(Process& process, const Event& event, std::span<const float> payload) {
  // Shared so the queued lambda carries the bytes without copying them. `process` is captured by
  // reference and must outlive every queued write.
  auto bytes = std::make_shared<std::string>(eventBytes(event, payload));
  process.outQ->async([&process, bytes] {
    if (!writeAll(*bytes, eventFd.load())) onWriteFailed(process);
  });
}

void setWriteFailureHandler(Process& process, std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(process.handlerMu);
  process.writeFailed = std::move(handler);
}

void redirectChannel(int events, int logs) {
  eventFd = events;
  logFd = logs;
}

bool writeAll(std::string_view bytes, int fd) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += size_t(n);
  }
  return true;
}

void log(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  ssize_t ignored = ::write(logFd.load(), line.data(), line.size());
  (void)ignored;
}

double nowMs(const Process& process) {
  return (executor().wallSeconds() - process.started) * 1000.0;
}

double hostMs(const Process& process, uint64_t ticks) {
  // Subtracting as doubles keeps ticks before start-up negative instead of wrapping: startedHost
  // minus 1,000,000 ticks gives -1.0 ms.
  return hostMsPerTick * (double(ticks) - double(process.startedHost));
}

}  // namespace tavlo
