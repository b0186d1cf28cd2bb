// Places timed buffers on a transcriber's sample timeline: jitter of less
// than 50 ms is closed into one seamless stream, longer holes stay holes, and
// a buffer never lands before the end of the previous one.
#pragma once

#include <cstdint>
#include <optional>

namespace tavlo {

struct SpeechClock {
  double rate = 16000;          // samples per second of the timeline
  std::optional<int64_t> next;  // where a seamless next buffer would start

  // The start sample of a buffer of `frames` frames whose first frame was
  // heard at `atMs` program milliseconds; moves `next` past it. Nothing, and
  // no change, for input no real buffer has: a non-finite time, negative
  // frames, or positions beyond 64 bits.
  std::optional<int64_t> place(double atMs, int64_t frames);
};

}  // namespace tavlo
