#include "speech/clock.h"

#include <cmath>

namespace tavlo {
namespace {

// x rounded half away from zero, if that fits a signed 64-bit integer.
std::optional<int64_t> wholeSamples(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double r = std::round(x);
  // 2^63 is exact in a double; every double below it converts safely.
  if (r >= 0x1p63 || r < -0x1p63) return std::nullopt;
  return int64_t(r);
}

}  // namespace

std::optional<int64_t> SpeechClock::place(double atMs, int64_t frames) {
  if (frames < 0) return std::nullopt;
  auto stamp = wholeSamples(atMs * rate / 1000);
  if (!stamp) return std::nullopt;
  int64_t position = *stamp;
  if (next) {
    double tol = std::trunc(rate / 20);
    if (!std::isfinite(tol) || tol >= 0x1p63 || tol < -0x1p63) return std::nullopt;
    int64_t snapUntil;
    if (__builtin_add_overflow(*next, int64_t(tol), &snapUntil)) return std::nullopt;
    if (*stamp < snapUntil) position = *next;
  }
  int64_t end;
  if (__builtin_add_overflow(position, frames, &end)) return std::nullopt;
  next = end;
  return position;
}

}  // namespace tavlo
