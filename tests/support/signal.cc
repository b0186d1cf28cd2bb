/*
 * Measures tones in sample buffers. toneLevel runs a one-bin Goertzel filter. toneOnset slides
 * that filter's 10 ms windows over a buffer to find where a tone begins. worstSpurDb windows a
 * block, transforms it with an in-place FFT, and compares the strongest bin away from a frequency
 * with the strongest bin near it.
 */
#include "tests/support/signal.h"

#include <cmath>
#include <complex>
#include <utility>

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
  // The 2/n scaling turns the bin's magnitude into amplitude; max guards against rounding pushing
  // power below zero.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(n);
}

std::optional<size_t> toneOnset(const std::vector<float>& x, double rate, double hz,
                                double threshold, size_t from) {
  // At 48000 Hz the window is 480 samples and the hop 120.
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
    // The window start is the fallback when no single sample exceeds half the threshold.
    return i;
  }
  return std::nullopt;
}

double worstSpurDb(const float* x, size_t n, double rate, double hz, double awayHz) {
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    // The n - 1 denominator makes the Blackman-Harris window symmetric, zero-weighted at both
    // ends.
    double p = 2 * M_PI * double(i) / double(n - 1);
    double w =
        0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
    a[i] = x[i] * w;
  }
  // Iterative radix-2 FFT.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    std::complex<double> step = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k) {
        auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
  double tone = 0, spur = 0;
  for (size_t k = 0; k <= n / 2; ++k) {
    // Bins run up to half the rate: with n = 4096 at 48000 Hz each bin spans about 11.7 Hz.
    double f = double(k) * rate / double(n);
    double p = std::norm(a[k]);
    if (std::fabs(f - hz) <= awayHz)
      tone = std::max(tone, p);
    else
      spur = std::max(spur, p);
  }
  // The tiny offset keeps log10 off zero; a spur as strong as the tone gives 0 dB.
  return 10 * std::log10((spur + 1e-300) / (tone + 1e-300));
}

}  // namespace tavlo::test
