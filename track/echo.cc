#include "track/echo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/channel.h"
#include "base/process.h"
#include "track/convert.h"

namespace tavlo {
namespace {

constexpr int kFrame = kEchoFrame;  // 10 ms at 48 kHz
constexpr int kBlock = kFrame / 2;  // 5 ms: the loudness blocks
constexpr double kPerMs = 48.0;     // samples per millisecond
constexpr int kMaxLag = 80;         // blocks: 400 ms
constexpr int kWindow = 300;        // blocks: 1.5 s
constexpr int kMinWindow = 100;     // blocks before a first measurement
constexpr int kEvery = 20;          // blocks between measurements
constexpr double kMinCorrelation = 0.5;
// The echo is there when the engine takes this much out of the microphone
// over half a second in which the speakers sounded; its output is used
// until 20 s after the last time. Without echo (headphones) it took 1-2 dB
// of the near end's voice, with echo 20-50 dB.
constexpr double kSureRemovalDb = 8;
constexpr int kSureFrames = 50;
constexpr double kEchoHoldMs = 20000;
constexpr double kLeadMs = 40;      // how far ahead of "me" the reference may be read
constexpr double kFarJumpMs = 250;  // a larger jump in heard times is a gap, as for the tracks
constexpr double kFarKeepMs = 2000;

// Both signals are timed by their frame counts, which are smooth, and follow
// their heard times (which jitter by milliseconds from buffer to buffer)
// only slowly: a reference read jumping back and forth would undo the
// engine's filter. The step is enough for clocks 1000 ppm apart.
double nudge(double offMs) {
  return std::clamp(offMs * 0.02, -0.05, 0.05);
}

float loudness(const float* x, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return float(10.0 * std::log10(sum / n + 1e-9));
}

}  // namespace

std::unique_ptr<EchoCanceller> EchoCanceller::make(Sink sink) {
  std::string error;
  auto engine = EchoEngine::make(&error);
  if (!engine) {
    log("echo: no canceller: " + error);
    return nullptr;
  }
  return std::make_unique<EchoCanceller>(std::move(engine), std::move(sink));
}

EchoCanceller::EchoCanceller(std::unique_ptr<EchoEngine> engine, Sink sink)
    : engine_(std::move(engine)), sink_(std::move(sink)) {
  skip_ = engine_->latency();
  history_.assign(size_t(engine_->latency()), 0.0f);
}

EchoCanceller::~EchoCanceller() = default;

// Mono 48 kHz: the buffer itself, else converted by `conv` (made anew when
// the format changes).
static PcmBufferPtr at48(std::shared_ptr<Converter>& conv, const PcmBuffer& buffer) {
  if (buffer.format() == mono48) return nullptr;
  if (!conv || !(conv->inputFormat() == buffer.format()))
    conv = Converter::make(buffer.format(), mono48);
  if (!conv) return nullptr;
  return convert(*conv, buffer);
}

void EchoCanceller::far(const PcmBuffer& buffer, std::optional<double> heardMs, double nowMs) {
  auto converted = at48(farConv_, buffer);
  if (!(buffer.format() == mono48) && !converted) return;
  const PcmBuffer& in = converted ? *converted : buffer;
  const float* x = in.channel(0);
  const size_t n = in.frameLength();
  const double start = heardMs ? *heardMs : nowMs - double(n) / kPerMs;
  const double end = farStartMs_ + double(far_.size()) / kPerMs;
  if (!farLive(nowMs) || far_.empty() || start < end - kFarJumpMs || start > end + kFarKeepMs) {
    far_.clear();
    farStartMs_ = start;
  } else if (start > end + kFarJumpMs) {
    far_.resize(far_.size() + size_t(std::llround((start - end) * kPerMs)), 0.0f);
  } else {
    farStartMs_ += nudge(start - end);
  }
  far_.insert(far_.end(), x, x + n);
  farArrivedMs_ = nowMs;
  const size_t keep = size_t(kFarKeepMs * kPerMs);
  if (far_.size() > 2 * keep) {
    size_t drop = far_.size() - keep;
    far_.erase(far_.begin(), far_.begin() + long(drop));
    farStartMs_ += double(drop) / kPerMs;
  }
  run(nowMs);
}

void EchoCanceller::near(const PcmBuffer& buffer, std::optional<double> heardMs, double nowMs) {
  auto converted = at48(nearConv_, buffer);
  if (!(buffer.format() == mono48) && !converted) return;
  const PcmBuffer& in = converted ? *converted : buffer;
  const size_t n = in.frameLength();
  if (n == 0) return;
  const float* x = in.channel(0);
  near_.insert(near_.end(), x, x + n);
  const double raw = heardMs ? *heardMs : nowMs - double(n) / kPerMs;
  double at = raw;
  if (nearNextMs_ && std::fabs(raw - *nearNextMs_) <= kFarJumpMs)
    at = *nearNextMs_ + nudge(raw - *nearNextMs_);
  nearNextMs_ = at + double(n) / kPerMs;
  segments_.push_back({nearEnd_, int64_t(n), heardMs, nowMs, at});
  nearEnd_ += int64_t(n);
  run(nowMs);
}

void EchoCanceller::poll(double nowMs) {
  run(nowMs);
}

void EchoCanceller::farGone() {
  far_.clear();
  farArrivedMs_.reset();
}

bool EchoCanceller::farLive(double nowMs) const {
  return farArrivedMs_ && nowMs - *farArrivedMs_ < kEchoWaitMs;
}

double EchoCanceller::timeOf(int64_t n) const {
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (it->start <= n || std::next(it) == segments_.rend()) {
      return it->atMs + double(n - it->start) / kPerMs;
    }
  }
  return 0;
}

double EchoCanceller::arrivedOf(int64_t n) const {
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (it->start <= n || std::next(it) == segments_.rend())
      return it->arrivedMs - double(it->start + it->count - 1 - n) / kPerMs;
  }
  return 0;
}

void EchoCanceller::run(double nowMs) {
  while (framed_ + kFrame <= nearEnd_) {
    const double at = timeOf(framed_);
    const double shift = delayMs_ ? std::max(*delayMs_ - kEchoReachMs, -kLeadMs) : 0.0;
    const double needed = at + kFrame / kPerMs + std::max(0.0, -shift);
    const bool live = farLive(nowMs);
    if (live && !far_.empty() && farStartMs_ + double(far_.size()) / kPerMs >= needed) {
      frame(framed_, true);
    } else if (!live || nowMs - arrivedOf(framed_ + kFrame - 1) >= kEchoWaitMs - 50) {
      frame(framed_, false);
    } else {
      break;
    }
  }
  handOn(framed_);
}

void EchoCanceller::farAt(double ms, float* out) const {
  const int64_t first = std::llround((ms - farStartMs_) * kPerMs);
  for (int j = 0; j < kFrame; ++j) {
    const int64_t i = first + j;
    out[j] = i >= 0 && i < int64_t(far_.size()) ? far_[size_t(i)] : 0.0f;
  }
}

void EchoCanceller::frame(int64_t k, bool withFar) {
  const float* in = near_.data() + (k - nearBase_);
  float ref[kFrame];
  float processed[kFrame];
  const double at = timeOf(k);
  if (withFar) {
    const double shift = delayMs_ ? std::max(*delayMs_ - kEchoReachMs, -kLeadMs) : 0.0;
    farAt(at - shift, ref);
    // Loudness of both at the same heard time, for measuring the delay.
    float same[kFrame];
    farAt(at, same);
    for (int b = 0; b < kFrame; b += kBlock) {
      nearLoud_.push_back(loudness(in + b, kBlock));
      farLoud_.push_back(loudness(same + b, kBlock));
    }
    while (nearLoud_.size() > size_t(kWindow + kMaxLag)) {
      nearLoud_.pop_front();
      farLoud_.pop_front();
    }
    sinceEstimate_ += kFrame / kBlock;
    if (sinceEstimate_ >= kEvery) {
      sinceEstimate_ = 0;
      estimate();
    }
  } else {
    std::fill(ref, ref + kFrame, 0.0f);
    nearLoud_.clear();
    farLoud_.clear();
  }
  // The engine runs on every frame so that its output, which lags by its
  // latency, and the passed-through input, delayed by as much, join
  // seamlessly.
  engine_->far(ref);
  engine_->process(in, processed);
  if (withFar && loudness(ref, kFrame) > -50.0f) {
    // The engine's output lags its input: compare like with like.
    for (int j = 0; j < kFrame; ++j) removedOut_ += double(processed[j]) * processed[j];
    const size_t lag0 = history_.size();
    for (int j = 0; j < kFrame; ++j) {
      const float x = j < int(lag0) ? history_[size_t(j)] : in[j - int(lag0)];
      removedIn_ += double(x) * x;
    }
    if (++removedFrames_ >= kSureFrames) {
      if (removedIn_ > 1e-7 && removedIn_ > removedOut_ * std::pow(10.0, kSureRemovalDb / 10))
        echoSeenMs_ = at;
      removedIn_ = removedOut_ = 0;
      removedFrames_ = 0;
      judged_ = true;
    }
  }
  const size_t lag = history_.size();
  const float* out = processed;
  float delayed[kFrame];
  history_.insert(history_.end(), in, in + kFrame);
  // Until the first half second with the speakers sounding has been judged,
  // the engine's output is used: the first words of the far end are cut too.
  const bool echo = withFar && (!judged_ || (echoSeenMs_ && at - *echoSeenMs_ < kEchoHoldMs));
  if (!echo) {
    std::copy(history_.begin(), history_.begin() + kFrame, delayed);
    out = delayed;
  }
  history_.erase(history_.begin(), history_.end() - long(lag));
  const int64_t drop = std::min<int64_t>(skip_, kFrame);
  skip_ -= drop;
  out_.insert(out_.end(), out + drop, out + kFrame);
  framed_ += kFrame;
  ++(echo ? processed_ : passed_);
}

void EchoCanceller::estimate() {
  const int n = int(nearLoud_.size());
  const int window = std::min(kWindow, n - kMaxLag);
  if (window < kMinWindow) return;
  // The reference must have sounded: a quarter of its blocks above -50 dB.
  int loud = 0;
  for (int i = n - window - kMaxLag; i < n; ++i) loud += farLoud_[size_t(i)] > -50.0f;
  if (loud * 4 < window + kMaxLag) return;

  // Both series copied out once; the reference's mean and spread at every
  // lag from running sums, and the microphone's series centred, so each lag
  // costs one dot product.
  const int from0 = n - window - kMaxLag;
  nearScratch_.resize(size_t(window));
  farScratch_.resize(size_t(window + kMaxLag));
  double nearMean = 0;
  for (int i = 0; i < window; ++i) nearMean += nearLoud_[size_t(n - window + i)];
  nearMean /= window;
  double nearSS = 0;
  for (int i = 0; i < window; ++i) {
    nearScratch_[size_t(i)] = nearLoud_[size_t(n - window + i)] - float(nearMean);
    nearSS += double(nearScratch_[size_t(i)]) * nearScratch_[size_t(i)];
  }
  const double nearNorm = std::sqrt(nearSS);
  if (nearNorm <= 0) return;
  // Centred too, so that the running sums lose no precision.
  double farMean = 0;
  for (int i = 0; i < window + kMaxLag; ++i) farMean += farLoud_[size_t(from0 + i)];
  farMean /= window + kMaxLag;
  for (int i = 0; i < window + kMaxLag; ++i)
    farScratch_[size_t(i)] = farLoud_[size_t(from0 + i)] - float(farMean);
  // Sums over the window that starts at `from` (relative to from0).
  double sum = 0, sumSq = 0;
  for (int i = kMaxLag; i < kMaxLag + window; ++i) {
    sum += farScratch_[size_t(i)];
    sumSq += double(farScratch_[size_t(i)]) * farScratch_[size_t(i)];
  }
  double best = -1;
  int bestLag = 0;
  for (int lag = 0; lag <= kMaxLag; ++lag) {
    const int from = kMaxLag - lag;
    if (lag > 0) {  // slide the window one block back
      const double in = farScratch_[size_t(from)], out = farScratch_[size_t(from + window)];
      sum += in - out;
      sumSq += in * in - out * out;
    }
    const double farSS = sumSq - sum * sum / window;
    if (farSS <= 1e-6 * window) continue;
    const float* f = farScratch_.data() + from;
    double dot = 0;
    for (int i = 0; i < window; ++i) dot += double(nearScratch_[size_t(i)]) * f[i];
    const double c = dot / (nearNorm * std::sqrt(farSS));
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  const double ms = bestLag * double(kBlock) / kPerMs;
  if (best < kMinCorrelation) return;
  if (delayMs_ && std::fabs(ms - *delayMs_) <= 20) {
    candidateMs_.reset();
    return;
  }
  // A first delay is taken at once; a change must be measured five times
  // running (half a second): talk at the microphone can mislead one.
  if (delayMs_) {
    if (candidateMs_ && std::fabs(ms - *candidateMs_) <= 10) {
      ++candidateVotes_;
    } else {
      candidateMs_ = ms;
      candidateVotes_ = 1;
    }
    if (candidateVotes_ < 5) return;
  }
  candidateMs_.reset();
  delayMs_ = ms;
  log("echo: the speakers reach the microphone " + std::to_string(int(ms)) + " ms late");
}

void EchoCanceller::handOn(int64_t framed) {
  (void)framed;
  if (!out_.empty()) {
    auto buffer = PcmBuffer::make(mono48, uint32_t(out_.size()));
    if (buffer) {
      std::memcpy(buffer->channel(0), out_.data(), out_.size() * sizeof(float));
      buffer->setFrameLength(uint32_t(out_.size()));
      const int64_t first = handed_;
      const int64_t last = handed_ + int64_t(out_.size()) - 1;
      std::optional<double> heard;
      for (const auto& s : segments_)
        if (s.start <= first && first < s.start + s.count && s.heardMs)
          heard = *s.heardMs + double(first - s.start) / kPerMs;
      sink_(*buffer, heard, arrivedOf(last));
    }
    handed_ += int64_t(out_.size());
    out_.clear();
  }
  // Keep the samples not yet framed, and the segments of what is not yet
  // handed on.
  const int64_t keepFrom = std::min(handed_, framed_);
  if (framed_ > nearBase_) {
    near_.erase(near_.begin(), near_.begin() + long(framed_ - nearBase_));
    nearBase_ = framed_;
  }
  while (segments_.size() > 1 && segments_.front().start + segments_.front().count <= keepFrom)
    segments_.pop_front();
}

void EchoCanceller::flush() {
  // What the engine holds of the input, then the unframed rest, unchanged.
  const int64_t inside = framed_ - handed_ - int64_t(out_.size());
  if (inside > 0) out_.insert(out_.end(), history_.end() - long(inside), history_.end());
  out_.insert(out_.end(), near_.begin(), near_.end());
  framed_ = nearEnd_;
  handOn(framed_);
  near_.clear();
  nearBase_ = nearEnd_;
  segments_.clear();
  nearNextMs_.reset();
  skip_ = engine_->latency();
  std::fill(history_.begin(), history_.end(), 0.0f);
  nearLoud_.clear();
  farLoud_.clear();
}

}  // namespace tavlo
