/*
 * Collects a capture's chunks under one mutex: add appends channel 0 and records each chunk's
 * heard time and first sample, and the readers turn a sample position back into host nanoseconds
 * by stepping on from its chunk's heard time at the last rate given. A tap's callbacks may call
 * add while the test polls reaches and then reads samples, timeOf and worstStepPpm.
 */
#include "tests/support/timed_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace tavlo::test {

void TimedCapture::add(const float* data, uint32_t frames, uint32_t channels, double r,
                       int64_t ns) {
  std::lock_guard<std::mutex> lock(mu);
  rate = r;
  heard.push_back(ns);
  at.push_back(mono.size());
  for (uint32_t f = 0; f < frames; ++f) mono.push_back(data ? data[size_t(f) * channels] : 0);
}

// Finds the last chunk starting at or before i, then adds i's offset in it at the rate: heard[k]
// of 5e9 ns, at[k] of 4800 and a rate of 48000 put sample 9600 at 5.1e9 ns.
int64_t TimedCapture::timeOf(size_t i) {
  std::lock_guard<std::mutex> lock(mu);
  size_t k = 0;
  while (k + 1 < at.size() && at[k + 1] <= i) ++k;
  return heard[k] + int64_t(double(i - at[k]) * 1e9 / rate);
}

std::vector<float> TimedCapture::samples() {
  std::lock_guard<std::mutex> lock(mu);
  return mono;
}

bool TimedCapture::reaches(int64_t ns, double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!heard.empty() && rate > 0 &&
          heard.back() + int64_t(double(mono.size() - at.back()) * 1e9 / rate) >= ns)
        return true;
    }
    // The lock is released before sleeping so add can go on; ended makes a capture that stopped
    // short fail at once instead of waiting out the deadline.
    if (ended || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

double TimedCapture::worstStepPpm() {
  std::lock_guard<std::mutex> lock(mu);
  double worst = 0;
  for (size_t k = 1; k < heard.size(); ++k) {
    // A chunk should be heard the previous chunk's length after the previous one; the miss is
    // divided by this chunk's own length, so 1 ms off on a 100 ms chunk gives 10000 ppm, and
    // chunks of no frames are skipped.
    double expected = double(at[k] - at[k - 1]) * 1e9 / rate;
    size_t end = k + 1 < at.size() ? at[k + 1] : mono.size();
    double length = double(end - at[k]) * 1e9 / rate;
    if (length > 0)
      worst = std::max(worst, std::abs(double(heard[k] - heard[k - 1]) - expected) / length * 1e6);
  }
  return worst;
}

}  // namespace tavlo::test
