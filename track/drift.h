// Drift follows a source's clock against the host clock. Every sound card
// runs on its own crystal, often tens to hundreds of parts per million off,
// so a track that turns each captured frame into one frame of its file
// slides away from the time its audio was heard. Drift fits a line to the
// heard times of the source's buffers against their nominal lengths (frames
// at the nominal rate) and says, for each output path of the track, by what
// factor to stretch the conversion so that the path's position keeps the
// distance to the heard time it had when the span began.
//
// Nothing is stretched until a drift is measured: the factors stay exactly
// 1 until a path has moved off its heard time by kEngageMs. Factors change
// by at most kSlewPpmPerSecond, so no jump in pitch can be heard. A span
// begins at each anchoring (restart) and where the heard times jump off the
// line by more than kJumpMs; the factors reached are kept across spans.
#pragma once

#include <array>
#include <cstddef>

namespace tavlo {

// Least squares of the heard times against nominal time, weighting each
// buffer less the further back it lies (a window of about kWindowMs).
class HeardFit {
 public:
  static constexpr double kWindowMs = 60000;

  void clear() { *this = HeardFit(); }
  // A buffer whose first frame lies `atMs` nominal milliseconds into the
  // span, heard at `heardMs`, and `ms` long.
  void add(double atMs, double heardMs, double ms);
  // Buffers added since clear().
  size_t count() const { return count_; }
  // The fitted heard time at `atMs` nominal milliseconds into the span.
  double heardAt(double atMs) const;
  // Host milliseconds per nominal millisecond: 1 for an exact clock, below
  // 1 for a source clock that runs fast.
  double rate() const;

 private:
  size_t count_ = 0;
  // Weighted sums of 1, x, y, x*x, x*y with x the nominal time and y the
  // heard time minus x (small numbers, so the sums stay exact).
  double s0_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

// The next factor of a path: toward `rate` (host per nominal time) less a
// pull that closes `errorMs` (the path ahead of its heard time when
// positive) over kSettleMs, limited to kMaxPpm off 1 and changed from
// `factor` by at most kSlewPpmPerSecond over `ms` milliseconds.
double nextFactor(double factor, double rate, double errorMs, double ms);

class Drift {
 public:
  static constexpr int kPaths = 2;
  static constexpr double kWarmUpMs = 10000;  // heard before the fit is used
  static constexpr double kEngageMs = 2;
  static constexpr double kJumpMs = 40;
  static constexpr double kSettleMs = 20000;
  static constexpr double kMaxPpm = 5000;
  static constexpr double kSlewPpmPerSecond = 100;

  // The next buffer begins a new span (the track anchored again).
  void restart() { restart_ = true; }
  // One buffer: the host time its first frame was heard, its nominal
  // length, and where its first frame comes out on each path (output
  // milliseconds on any origin of the path's own).
  void hear(double heardMs, double ms, const std::array<double, kPaths>& outMs);

  // The factor to convert the buffer just heard with on `path`; exactly 1
  // until a drift was measured.
  double factor(int path) const { return factor_[size_t(path)]; }
  bool engaged() const { return engaged_; }
  // The last measured distance of `path` ahead of its heard time, in ms.
  double errorMs(int path) const { return error_[size_t(path)]; }
  // The source's rate against the host clock, in parts per million (0
  // before the fit is used).
  double ppm() const { return ppm_; }

 private:
  bool restart_ = true;
  bool engaged_ = false;
  HeardFit fit_;
  double spanMs_ = 0;   // nominal time heard since the span began
  bool based_ = false;  // heardStart_ measured
  double heardStart_ = 0;
  std::array<double, kPaths> outStart_{};
  std::array<double, kPaths> factor_{1, 1};
  std::array<double, kPaths> error_{};
  double ppm_ = 0;
};

}  // namespace tavlo
