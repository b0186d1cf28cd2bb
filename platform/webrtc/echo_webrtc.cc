// The echo canceller over WebRTC's audio processing (0.3): its AEC with low
// suppression (the least near-end loss in double talk), nothing else of the
// module. The caller aligns the reference, so neither the extended filter
// nor delay-agnostic alignment is needed; together they cost more than half
// again as much CPU.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

#include "platform/echo.h"

namespace tavlo {

struct EchoEngine::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig config{48000, 1};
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
  return std::unique_ptr<EchoEngine>(new EchoEngine(std::move(impl)));
}

EchoEngine::EchoEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoEngine::~EchoEngine() = default;

void EchoEngine::far(const float* frame) {
  // Not modified: the reverse stream's output is only written when
  // intelligibility enhancement is on.
  float copy[kEchoFrame];
  std::copy(frame, frame + kEchoFrame, copy);
  const float* src[1] = {copy};
  float* dest[1] = {copy};
  impl_->apm->ProcessReverseStream(src, impl_->config, impl_->config, dest);
}

void EchoEngine::process(const float* in, float* out) {
  const float* src[1] = {in};
  float* dest[1] = {out};
  // The reference comes aligned: no delay beyond the engine's own.
  impl_->apm->set_stream_delay_ms(0);
  impl_->apm->ProcessStream(src, impl_->config, impl_->config, dest);
}

// The three-band filter bank at 48 kHz plus the AEC's own framing.
int EchoEngine::latency() const {
  return 382;
}

}  // namespace tavlo
