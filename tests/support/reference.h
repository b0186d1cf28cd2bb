// What reached a source, recorded by programs outside the helper: the
// reference that tests hold a track's spacing of bursts against.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/player.h"

namespace tavlo::test {

// `pw-record` recording a source (a sink's monitor too, named as parec
// names it) at 48 kHz in 32-bit float into a temporary file: a native
// PipeWire client in a process of its own.
class PwRecord {
 public:
  PwRecord(const std::string& source, uint32_t channels);
  ~PwRecord();  // stops it if still running
  PwRecord(const PwRecord&) = delete;
  PwRecord& operator=(const PwRecord&) = delete;
  pid_t pid() const { return pid_; }
  // Stops it and returns its first channel.
  std::vector<float> stop();

 private:
  pid_t pid_ = -1;
  uint32_t channels_ = 1;
  std::string path_;
};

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
  std::unique_ptr<PwRecord> pw_;
};

// The onsets (ms at `rate`, counted from `firstMs`) of the bursts of `hz`
// in `x`, each at least `apartMs` after the one before.
std::vector<double> burstOnsetsMs(const std::vector<float>& x, double rate, double hz,
                                  double apartMs, double firstMs = 0);

// True when the sound server is PipeWire (its PulseAudio layer answers).
bool serverIsPipeWire();

}  // namespace tavlo::test
