/*
 * Keeps the process-wide values and the parsers for command-line numbers. initProcess sets each
 * value in a fixed order, reading --part and --start-ms through argValue and the parsers, so it
 * must run before anything reads them; a value that does not parse leaves its default of 0. fail
 * logs and ends the process with status 1.
 */
#include "main/process.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "cli/channel.h"

namespace tavlo {

Queue* outQ = nullptr;
Queue* work = nullptr;
double started = 0;
std::vector<std::string> args;
int64_t part = 0;
double startOffsetMs = 0;
uint64_t startedHost = 0;
double hostMsPerTick = 0;
AudioFormat mono16;
AudioFormat mono48;
uint32_t systemObject = 0;
bool testing = false;
std::string dir;
Recorder* recorder = nullptr;

std::optional<std::string> argValue(const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    // The first match wins; a name given as the last argument yields nothing, even when it appears
    // again earlier.
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> parsedInteger(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  // At most one sign is taken; a bare "+" or "-" then leaves nothing and fails.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end) return std::nullopt;
  // Only digits may remain, so spaces, a second sign or a decimal point are refused before
  // parsing.
  for (const char* q = p; q < end; ++q)
    if (*q < '0' || *q > '9') return std::nullopt;
  // Parse the magnitude as unsigned so INT64_MIN fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(p, end, magnitude);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (negative) {
    // Example: "-9223372036854775808" gives a magnitude of 2^63, one beyond INT64_MAX; it passes
    // here, and the unsigned 0 - magnitude converts to INT64_MIN.
    if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return int64_t(0 - magnitude);
  }
  if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(magnitude);
}

std::optional<double> parsedMs(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  // from_chars reads the C locale's format regardless of the process locale.
  double value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;  // strtod accepts a leading plus; from_chars does not
  // "+" alone or "++5" is refused: after one plus is dropped, nothing or another plus remains.
  if (begin == end || *begin == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // from_chars reads "inf" and "nan", and those are refused here.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

void initProcess(std::vector<std::string> arguments, const char* testEnv) {
  // The static owners keep the queues alive after return; another call replaces and frees the
  // earlier ones.
  static std::unique_ptr<Queue> outQueue, workQueue;
  outQueue = makeQueue("tavlo.out");
  workQueue = makeQueue("tavlo.work");
  outQ = outQueue.get();
  work = workQueue.get();
  started = executor().wallSeconds();
  args = std::move(arguments);
  part = 0;
  if (auto v = argValue("--part")) part = parsedInteger(*v).value_or(0);
  startOffsetMs = 0;
  if (auto v = argValue("--start-ms")) startOffsetMs = parsedMs(*v).value_or(0);
  startedHost = executor().hostTicks();
  // One nanosecond tick is a millionth of a millisecond.
  hostMsPerTick = 1.0 / 1.0 / 1000000.0;  // CLOCK_MONOTONIC ticks are nanoseconds
  mono16 = AudioFormat{16000, 1, false};
  mono48 = AudioFormat{48000, 1, false};
  systemObject = 1;
  testing = testEnv && std::string(testEnv) == "1";
  dir.clear();
  recorder = nullptr;
}

void fail(const std::string& message) {
  log(message);
  exitProcess(1);
}

}  // namespace tavlo
