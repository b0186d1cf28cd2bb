// An acoustic echo canceller: removes from a microphone signal what a
// reference signal (what the speakers played) put into it through the room.
//
// Mono 48 kHz float samples, in frames of `kEchoFrame` samples (10 ms). The
// caller aligns the reference with the microphone to within the engine's
// reach (see `kEchoReachMs`); the engine finds and follows the echo path
// inside it. Only echo cancellation runs: no noise suppression, no gain
// control, no high-pass filter.
#pragma once

#include <memory>
#include <string>

namespace tavlo {

inline constexpr int kEchoFrame = 480;
// Echo that lags its reference by this much is cancelled best; the engine's
// filter spans 48 ms, so this leaves the room's reverberation about 30 ms.
inline constexpr double kEchoReachMs = 15;

class EchoEngine {
 public:
  // Nothing when the engine cannot be set up; `error` then says why.
  static std::unique_ptr<EchoEngine> make(std::string* error = nullptr);
  ~EchoEngine();
  EchoEngine(const EchoEngine&) = delete;
  EchoEngine& operator=(const EchoEngine&) = delete;

  // One frame of the reference, before the microphone frame it may echo in.
  void far(const float* frame);
  // One microphone frame, processed into `out` (which may be `in`). The
  // output lags the input by latency() samples.
  void process(const float* in, float* out);
  // Samples the output lags the input by.
  int latency() const;

  struct Impl;

 private:
  explicit EchoEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo
