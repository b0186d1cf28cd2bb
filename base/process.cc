/*
 * Parses the command line into the constants of Process and offers lookups on the raw arguments.
 * valueAfter finds the value after the first matching flag; parsedInteger and parsedMs accept only
 * the whole text in a strict format. An absent, trailing or malformed flag falls back to 0.
 */
#include "base/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "base/channel.h"

namespace tavlo {

namespace {

std::optional<std::string> valueAfter(const std::vector<std::string>& args,
                                      const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      // Only the first occurrence counts: a flag in last place yields nothing even if it appears
      // earlier with a value.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> parsedInteger(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  // A lone sign leaves p at end and is rejected on the next line.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end) return std::nullopt;
  for (const char* q = p; q < end; ++q)
    if (*q < '0' || *q > '9') return std::nullopt;
  // Parse the magnitude as unsigned so INT64_MIN fits.
  uint64_t magnitude = 0;
  // Digits beyond the range of uint64 make from_chars report out-of-range, which is rejected.
  auto [ptr, ec] = std::from_chars(p, end, magnitude);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (negative) {
    // "-9223372036854775808" has magnitude INT64_MAX + 1 and passes; 0 - magnitude wraps to
    // INT64_MIN's bits.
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
  // A second plus, as in "++5", is rejected here.
  if (begin == end || *begin == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // "inf" and "nan" parse successfully but are refused here.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// part and startOffsetMs read `args`, which is safe only because members initialise in declaration
// order and args is declared before them.
Process::Process(Executor& clock, std::vector<std::string> arguments, const char* testEnv)
    : outQueue(clock.makeQueue("tavlo.out")),
      workQueue(clock.makeQueue("tavlo.work")),
      outQ(outQueue.get()),
      work(workQueue.get()),
      started(clock.wallSeconds()),
      args(std::move(arguments)),
      part(parsedInteger(valueAfter(args, "--part").value_or("")).value_or(0)),
      startOffsetMs(parsedMs(valueAfter(args, "--start-ms").value_or("")).value_or(0)),
      startedHost(clock.hostTicks()),
      testing(testEnv && std::string(testEnv) == "1") {}

std::optional<std::string> Process::argValue(const std::string& name) const {
  return valueAfter(args, name);
}

bool Process::hasArg(const std::string& name) const {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace tavlo
