// Windowed-sinc (Kaiser) resampling of live audio. Every output frame is
// made as soon as the input reaches past the end of its filter, so output
// arrives evenly, call after call, and what is held back is half a filter.
// Two kinds:
// - fixed: at the ratio of two rates, exactly for whole-number rates (one
//   filter phase per output frame of the reduced ratio's cycle); flat to
//   0.9375 of the lower Nyquist frequency and -100 dB from 1.0625 of it on.
// - stretching: at one rate, `factor` output frames per input frame, the
//   factor near 1 and free to change at any output frame (a device clock
//   followed to the ppm). A short filter, its phases interpolated: within
//   -100 dB of exact up to 0.75 of the Nyquist frequency (and within
//   -60 dB up to 0.875 at 24 kHz and below, where it is half as long
//   again). It holds back 0.3 ms at 48 kHz, 1.5 ms at 16 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavlo {

class SincResampler {
 public:
  // Nothing for a ratio beyond about 160.
  static std::unique_ptr<SincResampler> fixed(uint32_t channels, double from, double to);
  // `history` holds the last `frames` input frames before this one takes
  // over (interleaved): the first frame it makes is the next input frame.
  static std::unique_ptr<SincResampler> stretching(uint32_t channels, double rate,
                                                   const float* history, size_t frames);

  // Stretching only: output frames per input frame from the next output
  // frame on.
  void setFactor(double factor);

  // Takes `n` interleaved frames and appends what they complete to `out`.
  void process(const float* in, size_t n, std::vector<float>& out);
  // Ends the input: appends the rest, up to the frame the last input frame
  // maps to. The resampler is done afterwards.
  void flush(std::vector<float>& out);
  // Output frames owed for the input taken so far: the next input frame
  // will come out this many frames after the last one made.
  double held() const;

 private:
  SincResampler() = default;
  void run(size_t end, std::vector<float>& out);

  uint32_t ch_ = 1;
  uint32_t taps_ = 0;  // per phase, a multiple of 8
  uint32_t half_ = 0;
  bool exact_ = true;                       // whole-number phases; else interpolated ones
  uint64_t num_ = 1, den_ = 1, phase_ = 0;  // exact: the step is num_/den_
  uint64_t step_ = 0, frac_ = 0;            // interpolated: 32.32 fixed point
  size_t at_ = 0;                           // the next output's frame in `fifo_`
  std::vector<float> table_;                // rows of taps_ coefficients
  std::vector<float> fifo_;                 // input frames, interleaved
};

}  // namespace tavlo
