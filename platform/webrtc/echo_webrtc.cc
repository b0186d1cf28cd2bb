// The echo canceller over WebRTC's audio processing (0.3): its AEC at
// 16 kHz with low suppression (the least near-end loss in double talk),
// nothing else of the module. Its own band splitting at 48 kHz, the
// extended filter and delay-agnostic alignment cost more than encoding a
// track and are not needed: the caller aligns the reference.
//
// The microphone keeps its full band: the AEC's output, brought back to
// 48 kHz (libsoxr), takes the place of the microphone's band below 8 kHz,
// and above it the microphone is scaled by how much the AEC kept below (as
// WebRTC does with its upper bands). A voice alone comes out as it went in.
#include <soxr.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/echo.h"

namespace tavlo {
namespace {

constexpr int kLowRate = 16000;
constexpr int kLowFrame = 160;  // 10 ms at 16 kHz
constexpr int kRatio = kEchoFrame / kLowFrame;
// The AEC's output lags its input by this much at 16 kHz (measured).
constexpr int kAecLag = 112;
// The most that the two resamplers hold back before their output catches
// up with their input, at 48 kHz, with a margin (measured: 1860).
constexpr int kResamplerHold = 2160;
constexpr int kLatency = kResamplerHold + kRatio * kAecLag;

soxr_t resampler(double from, double to) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
  soxr_error_t error = nullptr;
  soxr_t s = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
  return error ? nullptr : s;
}

struct SoxrDelete {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

// Appends what `s` makes of `n` samples of `in` to `out`.
void resample(soxr_t s, const float* in, size_t n, std::vector<float>& out, size_t most) {
  const size_t at = out.size();
  out.resize(at + most);
  size_t used = 0, made = 0;
  soxr_process(s, in, n, &used, out.data() + at, most, &made);
  out.resize(at + made);
}

}  // namespace

struct EchoEngine::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config{kLowRate, 1};
  Resampler nearDown, farDown, upIn, upOut;
  std::vector<float> near16, far16;  // resampled, not yet through the AEC
  size_t farUsed = 0;
  std::vector<float> lowLine;  // the AEC's input, delayed by its lag
  // The AEC's input and output brought back to 48 kHz, and the gain of
  // each 16 kHz frame, from input time `lowAt` on.
  std::vector<float> lowIn, lowOut, gains;
  int64_t lowAt = 0;
  std::vector<float> input;     // the microphone's last kLatency samples
  int64_t inputAt = -kLatency;  // input time of input's first sample
};

std::unique_ptr<EchoEngine> EchoEngine::make(std::string* error) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  auto impl = std::make_unique<Impl>();
  impl->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!impl->apm) {
    if (error) *error = "can't create WebRTC's audio processing";
    return nullptr;
  }
  auto* apm = impl->apm.get();
  int status = 0;
  for (int s :
       {apm->high_pass_filter()->Enable(false), apm->noise_suppression()->Enable(false),
        apm->gain_control()->Enable(false), apm->level_estimator()->Enable(false),
        apm->voice_detection()->Enable(false),
        apm->echo_cancellation()->enable_drift_compensation(false),
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression),
        apm->echo_cancellation()->Enable(true)}) {
    if (s != webrtc::AudioProcessing::kNoError && status == 0) status = s;
  }
  if (status != 0) {
    if (error) *error = "WebRTC's audio processing refused its settings: " + std::to_string(status);
    return nullptr;
  }
  impl->nearDown.reset(resampler(48000, kLowRate));
  impl->farDown.reset(resampler(48000, kLowRate));
  impl->upIn.reset(resampler(kLowRate, 48000));
  impl->upOut.reset(resampler(kLowRate, 48000));
  if (!impl->nearDown || !impl->farDown || !impl->upIn || !impl->upOut) {
    if (error) *error = "can't set up libsoxr for the echo canceller";
    return nullptr;
  }
  impl->lowLine.assign(kAecLag, 0.0f);
  impl->input.assign(kLatency, 0.0f);
  for (auto* v : {&impl->near16, &impl->far16, &impl->lowIn, &impl->lowOut})
    v->reserve(4 * kEchoFrame + kResamplerHold);
  impl->lowAt = -kRatio * kAecLag;
  return std::unique_ptr<EchoEngine>(new EchoEngine(std::move(impl)));
}

EchoEngine::EchoEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoEngine::~EchoEngine() = default;

// Resampled only: each reference frame goes to the AEC just before the
// microphone frame of the same time, however the resamplers bunch their
// output.
void EchoEngine::far(const float* frame) {
  resample(impl_->farDown.get(), frame, kEchoFrame, impl_->far16, 2 * kEchoFrame);
}

void EchoEngine::process(const float* in, float* out) {
  Impl& m = *impl_;
  resample(m.nearDown.get(), in, kEchoFrame, m.near16, 2 * kEchoFrame);
  size_t used = 0;
  float low[kLowFrame];
  for (; used + kLowFrame <= m.near16.size(); used += kLowFrame) {
    if (m.farUsed + kLowFrame <= m.far16.size()) {
      // The reverse stream's output is only written when intelligibility
      // enhancement is on.
      float* frame16 = m.far16.data() + m.farUsed;
      const float* farSrc[1] = {frame16};
      float* farDest[1] = {frame16};
      m.apm->ProcessReverseStream(farSrc, m.config, m.config, farDest);
      m.farUsed += kLowFrame;
    }
    const float* src[1] = {m.near16.data() + used};
    float* dest[1] = {low};
    m.apm->set_stream_delay_ms(0);
    m.apm->ProcessStream(src, m.config, m.config, dest);
    // The input the output stands for.
    m.lowLine.insert(m.lowLine.end(), src[0], src[0] + kLowFrame);
    double before = 0, after = 0;
    for (int j = 0; j < kLowFrame; ++j) {
      before += double(m.lowLine[size_t(j)]) * m.lowLine[size_t(j)];
      after += double(low[j]) * low[j];
    }
    m.gains.push_back(before > 1e-10 ? float(std::min(1.0, std::sqrt(after / before))) : 1.0f);
    resample(m.upIn.get(), m.lowLine.data(), kLowFrame, m.lowIn, 4 * kEchoFrame);
    resample(m.upOut.get(), low, kLowFrame, m.lowOut, 4 * kEchoFrame);
    m.lowLine.erase(m.lowLine.begin(), m.lowLine.begin() + kLowFrame);
  }
  m.near16.erase(m.near16.begin(), m.near16.begin() + long(used));
  m.far16.erase(m.far16.begin(), m.far16.begin() + long(m.farUsed));
  m.farUsed = 0;

  // Output sample i stands for input time inputAt + i: the AEC's output
  // below 8 kHz, the microphone scaled by the AEC's gain above.
  m.input.insert(m.input.end(), in, in + kEchoFrame);
  const int64_t ready = std::min<int64_t>(int64_t(m.lowIn.size()), int64_t(m.lowOut.size()));
  for (int i = 0; i < kEchoFrame; ++i) {
    const float x = m.input[size_t(i)];
    const int64_t r = m.inputAt + i - m.lowAt;
    if (r < 0 || r >= ready) {
      out[i] = x;
      continue;
    }
    // The gain, moving linearly from one frame's middle to the next's.
    const double f = double(r) / kEchoFrame - 0.5;
    const size_t k = size_t(std::clamp<double>(std::floor(f), 0, double(m.gains.size() - 1)));
    const size_t k1 = std::min(k + 1, m.gains.size() - 1);
    const float w = float(std::clamp(f - double(k), 0.0, 1.0));
    const float g = m.gains[k] + w * (m.gains[k1] - m.gains[k]);
    const float high = x - m.lowIn[size_t(r)];
    out[i] = m.lowOut[size_t(r)] + g * high;
  }
  m.input.erase(m.input.begin(), m.input.begin() + kEchoFrame);
  m.inputAt += kEchoFrame;
  // Keep from the frame before the next output's.
  const int64_t frames = std::max<int64_t>(0, (m.inputAt - m.lowAt) / kEchoFrame - 1);
  const int64_t drop = std::min<int64_t>({frames, int64_t(m.gains.size()) - 1, ready / kEchoFrame});
  if (drop > 0) {
    const long n = long(drop * kEchoFrame);
    m.lowIn.erase(m.lowIn.begin(), m.lowIn.begin() + n);
    m.lowOut.erase(m.lowOut.begin(), m.lowOut.begin() + n);
    m.gains.erase(m.gains.begin(), m.gains.begin() + long(drop));
    m.lowAt += n;
  }
}

int EchoEngine::latency() const {
  return kLatency;
}

}  // namespace tavlo
