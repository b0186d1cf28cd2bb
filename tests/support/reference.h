// What reached a source, recorded by programs outside the helper: the
// reference that tests hold a track's spacing of bursts against.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/player.h"

namespace tavlo::test {

// parec always, and pw-record beside it when the server is PipeWire. There
// parec's stream lives in pipewire-pulse, the process that also plays the
// tests' tones: a stall of that process delays the tones on the sink and
// drops the same stretch from parec, so parec alone sees the bursts closer
// than the sink played them. pw-record runs in a process of its own. A
// recording can lose audio its process missed but never adds any, so the
// longer of their spacings is the nearer to what the sink played.
class Reference {
 public:
  // `source`: a source, or a sink's monitor ("speakers.monitor").
  explicit Reference(const std::string& source);
  ~Reference();
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // Stops the recordings. The onsets (ms) of the first `count` bursts of
  // `hz`, each at least `apartMs` after the one before: the first as parec
  // found it, each next one the longest spacing any recording found after
  // it. Nothing when a recording lacks a burst.
  std::optional<std::vector<double>> onsetsMs(double hz, size_t count, double apartMs);

 private:
  Parec parec_;
  std::string pwPath_;
  pid_t pw_ = -1;
};

// The onsets (ms at `rate`) of the bursts of `hz` in `x`, each at least
// `apartMs` after the one before.
std::vector<double> burstOnsetsMs(const std::vector<float>& x, double rate, double hz,
                                  double apartMs);

// Mono float samples of a WAV file that pw-record wrote (32-bit float):
// empty when it can't be read.
std::vector<float> wavSamples(const std::string& path);

// True when the sound server is PipeWire (its PulseAudio layer answers).
bool serverIsPipeWire();

}  // namespace tavlo::test
