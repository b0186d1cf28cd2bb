#include "tests/support/signal.h"

#include <cmath>

namespace tavlo::test {

double toneLevel(const float* x, size_t n, double rate, double hz) {
  if (n == 0) return 0;
  // Goertzel.
  double w = 2 * M_PI * hz / rate;
  double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(n);
}

std::optional<size_t> toneOnset(const std::vector<float>& x, double rate, double hz,
                                double threshold, size_t from) {
  size_t w = size_t(rate / 100);
  size_t hop = w / 4;
  for (size_t i = from; i + w <= x.size(); i += hop) {
    if (toneLevel(x.data() + i, w, rate, hz) <= threshold) continue;
    // The window holds part of the tone; step back over the part the
    // window before it missed, then find the first loud sample.
    size_t start = i >= w ? i - w : 0;
    if (start < from) start = from;
    for (size_t j = start; j < i + w; ++j)
      if (std::fabs(x[j]) > threshold / 2) return j;
    return i;
  }
  return std::nullopt;
}

}  // namespace tavlo::test
