// Looking for tones in recorded samples.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tavlo::test {

// The amplitude of the `hz` component of `n` mono samples (a sine of
// amplitude A gives about A).
double toneLevel(const float* x, size_t n, double rate, double hz);

// The first sample from `from` on where a tone of `hz` starts: the start of
// the first 10 ms window whose level at `hz` exceeds `threshold`, refined to
// the first sample above half the threshold. Nothing when none.
std::optional<size_t> toneOnset(const std::vector<float>& x, double rate, double hz,
                                double threshold = 0.05, size_t from = 0);

// The strongest component of `n` samples (a power of two) more than
// `awayHz` from `hz`, in dB relative to the strongest one within it: a
// Blackman-Harris window (side lobes at -92 dB) and one FFT.
double worstSpurDb(const float* x, size_t n, double rate, double hz, double awayHz = 20);

}  // namespace tavlo::test
