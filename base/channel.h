// The host channel: events on standard output, diagnostics on standard error,
// and the two program clocks.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace tavlo {

struct Process;  // base/process.h

// An event: a JSON object with the key "t". Keys are kept sorted.
using Event = nlohmann::json;

// The bytes `send` writes for `event` and its optional float payload: the
// compact JSON line, a line feed, then the samples as little-endian float32.
std::string eventBytes(const Event& event, std::span<const float> payload = {});

// Serialises on the caller's thread and queues the write on the process's
// outQ. Returns at once. A failed write calls the write-failure handler (the
// recorder's finish during `record`) on `work`.
void send(Process& process, const Event& event, std::span<const float> payload = {});

// Called on the process's `work` after a write to standard output failed.
void setWriteFailureHandler(Process& process, std::function<void()> handler);

// Sends the events of `send` and the lines of `log` to other descriptors
// (tests); standard output and standard error until then.
void redirectChannel(int events, int logs);

// Writes all of `bytes` to `fd` (standard output by default), retrying EINTR
// and continuing short writes. False on any other error.
bool writeAll(std::string_view bytes, int fd = 1);

// One line on standard error, in one write call.
void log(std::string_view message);

// Milliseconds of wall-clock time since the process started.
double nowMs(const Process& process);
// Milliseconds since the process started for a host clock value.
double hostMs(const Process& process, uint64_t ticks);

}  // namespace tavlo
