/*
 * Drift::hear adds each buffer to a HeardFit over nominal span time and, once the span is past
 * warm-up, reads the fitted rate and heard time to measure each path's error and step its factor
 * with nextFactor. HeardFit keeps decaying sums for a weighted linear fit; a new span clears the
 * fit but keeps factor_ and engaged_.
 */
#include "track/drift.h"

#include <algorithm>
#include <cmath>

namespace tavlo {

void HeardFit::add(double atMs, double heardMs, double ms) {
  // A buffer's weight decays by e^(-ms/60000) per later buffer, to about 0.37 after 60 s; y is
  // heard minus nominal, so a fast source gives a negative slope and a rate below 1.
  const double keep = std::exp(-std::max(ms, 0.0) / kWindowMs);
  const double x = atMs, y = heardMs - atMs;
  s0_ = s0_ * keep + 1;
  sx_ = sx_ * keep + x;
  sy_ = sy_ * keep + y;
  sxx_ = sxx_ * keep + x * x;
  sxy_ = sxy_ * keep + x * y;
  ++count_;
}

double HeardFit::rate() const {
  if (count_ < 2) return 1;
  double mx = sx_ / s0_, my = sy_ / s0_;
  double vxx = sxx_ / s0_ - mx * mx;
  // Fewer than two buffers, or all at one nominal time, give no slope, so rate 1.
  if (!(vxx > 0)) return 1;
  return 1 + (sxy_ / s0_ - mx * my) / vxx;
}

double HeardFit::heardAt(double atMs) const {
  if (count_ == 0) return 0;
  double mx = sx_ / s0_, my = sy_ / s0_;
  // With one buffer at 0 heard at 500, heardAt(50) is 550.
  return atMs + my + (rate() - 1) * (atMs - mx);
}

double nextFactor(double factor, double rate, double errorMs, double ms) {
  // A path 2 ms ahead pulls the target 100 ppm below the rate (2/20000); clamping to kMaxPpm
  // before the slew limit lets a factor past the limit step back by only one slew step.
  double want = rate - errorMs / Drift::kSettleMs;
  const double most = Drift::kMaxPpm * 1e-6;
  want = std::clamp(want, 1 - most, 1 + most);
  const double step = Drift::kSlewPpmPerSecond * 1e-6 * ms / 1000;
  return std::clamp(want, factor - step, factor + step);
}

void Drift::hear(double heardMs, double ms, const std::array<double, kPaths>& outMs) {
  if (!std::isfinite(heardMs) || !(ms > 0)) return;
  // A buffer far off the line starts a span of its own: the heard times
  // jumped (frames were lost, or the stream was placed anew).
  bool jumped = fit_.count() >= 10 && std::fabs(heardMs - fit_.heardAt(spanMs_)) > kJumpMs;
  if (restart_ || jumped) {
    restart_ = false;
    fit_.clear();
    spanMs_ = 0;
    based_ = false;
    outStart_ = outMs;
  }
  fit_.add(spanMs_, heardMs, ms);
  const double at = spanMs_;
  spanMs_ += ms;
  // During warm-up the buffer is fitted, but ppm_, error_ and the factors stay as they were.
  if (spanMs_ < kWarmUpMs) return;  // factors stay as they are
  if (!based_) {
    heardStart_ = fit_.heardAt(0);
    based_ = true;
  }
  const double rate = fit_.rate();
  ppm_ = (1 / rate - 1) * 1e6;
  const double heard = fit_.heardAt(at) - heardStart_;
  for (size_t p = 0; p < kPaths; ++p) {
    error_[p] = (outMs[p] - outStart_[p]) - heard;
    // engaged_ latches: once any path is 2 ms off, factors keep updating across later spans.
    if (std::fabs(error_[p]) >= kEngageMs) engaged_ = true;
  }
  if (!engaged_) return;
  for (size_t p = 0; p < kPaths; ++p) factor_[p] = nextFactor(factor_[p], rate, error_[p], ms);
}

}  // namespace tavlo
