#include "platform/media/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace tavlo {

namespace {

constexpr uint32_t kPhases = 256;     // interpolated filters: rows between two input frames
constexpr uint64_t kMostExact = 512;  // more phases than this are interpolated
constexpr double kMostTaps = 16384;   // a ratio beyond about 160 is refused
constexpr double kBeta = 10.06;       // Kaiser window for 100 dB
constexpr double kStretchBeta = 11;
constexpr double kOne = 4294967296.0;  // 1 in 32.32 fixed point

uint64_t fixedPoint(double x) {
  return uint64_t(std::llround(x * kOne));
}

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 64 && term > 1e-20 * sum; ++k) {
    term *= (x / 2 / k) * (x / 2 / k);
    sum += term;
  }
  return sum;
}

// Rows of `taps` coefficients, row r for the output lying r/`per` of an
// input frame past frame half - 1 of the window: a sinc with cutoff `fc`
// (cycles per input frame) under a Kaiser window, each row summing to 1.
std::vector<float> filters(uint32_t taps, uint32_t half, uint64_t rows, uint64_t per, double fc,
                           double beta) {
  std::vector<float> table(size_t(rows) * taps);
  const double norm = besselI0(beta);
  std::vector<double> row(taps);
  for (uint64_t r = 0; r < rows; ++r) {
    const double mu = double(r) / double(per);
    double sum = 0;
    for (uint32_t k = 0; k < taps; ++k) {
      double x = double(k) - double(half - 1) - mu;
      double v = 0;
      if (std::fabs(x) < half) {
        double a = 2 * M_PI * fc * x;
        double w = x / half;
        v = (a == 0 ? 1 : std::sin(a) / a) * besselI0(beta * std::sqrt(1 - w * w)) / norm;
      }
      row[k] = v;
      sum += v;
    }
    for (uint32_t k = 0; k < taps; ++k) table[size_t(r) * taps + k] = float(row[k] / sum);
  }
  return table;
}

// Eight floats, two SSE registers or one AVX register: local to this file,
// so the ABI note about passing them does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Lanes __attribute__((vector_size(32)));

inline Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `n` a multiple of 8. Two sums, so that one addition need not wait for
// the one before.
inline float dot(const float* a, const float* b, uint32_t n) {
  Lanes s0 = {0, 0, 0, 0, 0, 0, 0, 0}, s1 = s0;
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + 8) * load(b + i + 8);
  }
  if (i < n) s0 += load(a + i) * load(b + i);
  s0 += s1;
  return ((s0[0] + s0[4]) + (s0[1] + s0[5])) + ((s0[2] + s0[6]) + (s0[3] + s0[7]));
}

float dotStrided(const float* a, uint32_t stride, const float* b, uint32_t n) {
  float acc = 0;
  for (uint32_t i = 0; i < n; ++i) acc += a[size_t(i) * stride] * b[i];
  return acc;
}

// Wider vectors where the processor has them; the same sums either way.
// Not under ThreadSanitizer: the clones' resolver runs while the program is
// loaded, before that runtime has started, and crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TAVLO_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TAVLO_VECTOR_CLONES
#endif

// Mono, whole-number phases: outputs while their filters lie inside the
// `frames` of `x` and they start before `end`, into `out`. Returns how many.
TAVLO_VECTOR_CLONES
size_t produceExact(const float* x, size_t frames, size_t end, const float* table, uint32_t taps,
                    uint32_t half, uint64_t num, uint64_t den, size_t& at, uint64_t& phase,
                    float* out) {
  size_t n = 0;
  while (at < end && at + half < frames) {
    out[n++] = dot(x + (at + 1 - half), table + size_t(phase) * taps, taps);
    phase += num;
    at += size_t(phase / den);
    phase %= den;
  }
  return n;
}

// Mono, interpolated phases: the position's fraction and the step in
// 32.32 fixed point, the two neighbouring rows' sums blended before they
// are added up.
TAVLO_VECTOR_CLONES
size_t produceInterpolated(const float* x, size_t frames, size_t end, const float* table,
                           uint32_t taps, uint32_t half, uint64_t step, size_t& at, uint64_t& frac,
                           float* out) {
  size_t n = 0;
  while (at < end && at + half < frames) {
    const uint32_t i = uint32_t(frac >> 24);  // of kPhases = 256
    const float w = float(frac & 0xffffff) * (1.0f / 16777216.0f);
    const float* lo = table + size_t(i) * taps;
    const float* hi = lo + taps;
    const float* from = x + (at + 1 - half);
    Lanes a = {0, 0, 0, 0, 0, 0, 0, 0}, b = a;
    for (uint32_t k = 0; k < taps; k += 8) {
      const Lanes v = load(from + k);
      a += v * load(lo + k);
      b += v * load(hi + k);
    }
    a += (b - a) * w;
    out[n++] = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
    frac += step;
    at += size_t(frac >> 32);
    frac &= 0xffffffffu;
  }
  return n;
}

#pragma GCC diagnostic pop

uint32_t roundUp8(double taps) {
  return uint32_t(std::ceil(taps / 8)) * 8;
}

}  // namespace

std::unique_ptr<SincResampler> SincResampler::fixed(uint32_t channels, double from, double to) {
  if (channels == 0 || !(from >= 1 && to >= 1)) return nullptr;
  // The band kept is the lower rate's; the transition is an eighth of it,
  // centred on its Nyquist frequency.
  const double nyquist = std::min(from, to) / 2;
  const double fc = nyquist / from;
  const double width = nyquist / 8 / from;
  const double taps = (100 - 7.95) / (2.285 * 2 * M_PI * width);
  if (taps > kMostTaps) return nullptr;
  std::unique_ptr<SincResampler> r(new SincResampler);
  r->ch_ = channels;
  r->taps_ = roundUp8(taps);
  r->half_ = r->taps_ / 2;
  // Whole-number rates step through whole-number phases, exactly; others
  // (and ratios of too many phases) interpolate between phases.
  const bool whole = from == std::floor(from) && to == std::floor(to);
  if (whole) {
    const uint64_t a = uint64_t(from), b = uint64_t(to), g = std::gcd(a, b);
    r->num_ = a / g;
    r->den_ = b / g;
  }
  r->exact_ = whole && r->den_ <= kMostExact;
  r->step_ = fixedPoint(from / to);
  r->table_ = r->exact_ ? filters(r->taps_, r->half_, r->den_, r->den_, fc, kBeta)
                        : filters(r->taps_, r->half_, kPhases + 1, kPhases, fc, kBeta);
  r->fifo_.assign(size_t(r->half_ - 1) * channels, 0.0f);
  r->at_ = r->half_ - 1;
  return r;
}

std::unique_ptr<SincResampler> SincResampler::stretching(uint32_t channels, double rate,
                                                         const float* history, size_t frames) {
  if (channels == 0) return nullptr;
  std::unique_ptr<SincResampler> r(new SincResampler);
  r->ch_ = channels;
  // At 24 kHz and below the whole band is speech: a filter half as long
  // again keeps it to 0.75 of the Nyquist frequency within -100 dB and to
  // 0.875 within -60 dB.
  r->taps_ = rate <= 24000 ? 48 : 32;
  r->half_ = r->taps_ / 2;
  r->exact_ = false;
  r->step_ = fixedPoint(1);
  r->table_ = filters(r->taps_, r->half_, kPhases + 1, kPhases, 0.5, kStretchBeta);
  const size_t need = r->half_ - 1;
  const size_t take = std::min(frames, need);
  r->fifo_.assign((need - take) * channels, 0.0f);
  if (take > 0)
    r->fifo_.insert(r->fifo_.end(), history + (frames - take) * channels,
                    history + frames * channels);
  r->at_ = need;
  return r;
}

void SincResampler::setFactor(double factor) {
  if (!exact_ && factor > 0.5 && factor < 2) step_ = fixedPoint(1 / factor);
}

double SincResampler::held() const {
  const double frames = double(fifo_.size() / ch_);
  const double pos = double(at_) + (exact_ ? double(phase_) / double(den_) : double(frac_) / kOne);
  const double step = exact_ ? double(num_) / double(den_) : double(step_) / kOne;
  return (frames - pos) / step;
}

void SincResampler::run(size_t end, std::vector<float>& out) {
  const size_t frames = fifo_.size() / ch_;
  // Frames at_ - half_ + 1 ... at_ + half_ make the output at at_.
  if (ch_ == 1) {
    const double step = exact_ ? double(num_) / double(den_) : double(step_) / kOne;
    const size_t most = at_ + half_ < frames ? size_t(double(frames - half_ - at_) / step) + 2 : 0;
    const size_t base = out.size();
    out.resize(base + most);
    size_t n = exact_ ? produceExact(fifo_.data(), frames, end, table_.data(), taps_, half_, num_,
                                     den_, at_, phase_, out.data() + base)
                      : produceInterpolated(fifo_.data(), frames, end, table_.data(), taps_, half_,
                                            step_, at_, frac_, out.data() + base);
    out.resize(base + n);
  }
  while (ch_ > 1 && at_ < end && at_ + half_ < frames) {
    const float* x = fifo_.data() + (at_ + 1 - half_) * ch_;
    if (exact_) {
      const float* row = table_.data() + size_t(phase_) * taps_;
      for (uint32_t c = 0; c < ch_; ++c) out.push_back(dotStrided(x + c, ch_, row, taps_));
      phase_ += num_;
      at_ += size_t(phase_ / den_);
      phase_ %= den_;
    } else {
      const uint32_t i = uint32_t(frac_ >> 24);
      const float w = float(frac_ & 0xffffff) * (1.0f / 16777216.0f);
      const float* lo = table_.data() + size_t(i) * taps_;
      for (uint32_t c = 0; c < ch_; ++c) {
        float a = dotStrided(x + c, ch_, lo, taps_);
        float b = dotStrided(x + c, ch_, lo + taps_, taps_);
        out.push_back(a + w * (b - a));
      }
      frac_ += step_;
      at_ += size_t(frac_ >> 32);
      frac_ &= 0xffffffffu;
    }
  }
  // Drop the frames no later output needs, now and then.
  if (at_ + 1 > half_ + 4096) {
    const size_t drop = std::min(at_ + 1 - half_, frames);
    fifo_.erase(fifo_.begin(), fifo_.begin() + long(drop * ch_));
    at_ -= drop;
  }
}

void SincResampler::process(const float* in, size_t n, std::vector<float>& out) {
  if (n == 0 || !in) return;
  fifo_.insert(fifo_.end(), in, in + n * ch_);
  run(SIZE_MAX, out);
}

void SincResampler::flush(std::vector<float>& out) {
  const size_t end = fifo_.size() / ch_;
  fifo_.insert(fifo_.end(), size_t(half_) * ch_, 0.0f);
  run(end, out);
}

}  // namespace tavlo
