// Chunks of a capture (a record stream or a tap) laid end to end with their
// heard times, for tests against a real sound server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tavlo::test {

struct TimedCapture {
  std::mutex mu;
  std::vector<float> mono;     // channel 0
  std::vector<int64_t> heard;  // per chunk: host ns of its first frame
  std::vector<size_t> at;      // per chunk: its first sample in `mono`
  double rate = 0;
  std::atomic<bool> ended{false};
  std::string reason;

  // `data` null: silence.
  void add(const float* data, uint32_t frames, uint32_t channels, double rate, int64_t ns);
  // The host time of sample `i`.
  int64_t timeOf(size_t i);
  std::vector<float> samples();
  // Waits until the audio delivered reaches host time `ns` (the end of its
  // last chunk), by the capture's own heard times; false after
  // `timeoutSeconds` of waiting or once the capture ended short of it.
  bool reaches(int64_t ns, double timeoutSeconds = 10);
  // The largest distance between where a chunk's heard time puts it and
  // where the chunk before it ended, in ns per second of the chunk (ppm).
  double worstStepPpm();
};

}  // namespace tavlo::test
