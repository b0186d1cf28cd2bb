// Checks shared by the tests of the sound-server layers' taps (libpulse's
// pulse::Tap, PipeWire's pw::Tap) against the private test servers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/support/timed_capture.h"

namespace tavlo::test {

// A tap of one layer on a sink, collecting what it delivers.
template <typename Tap>
struct TapRun {
  TimedCapture cap;
  std::atomic<int32_t> excludedPid{-1};
  std::unique_ptr<Tap> tap;

  template <typename Connection>
  bool open(std::shared_ptr<Connection> conn, const std::string& sink = "speakers") {
    std::string why;
    tap = Tap::open(
        conn, sink, [this](int32_t pid) { return pid == excludedPid.load(); },
        [this](const float* d, uint32_t n, uint32_t ch, double rate, int64_t ns) {
          cap.add(d, n, ch, rate, ns);
        },
        [this] { cap.ended = true; }, &why);
    EXPECT_TRUE(tap) << why;
    return bool(tap);
  }
};

// What the checks ask of a running tap besides what it delivered.
struct TapView {
  std::function<bool()> whole;  // records the sink's own sound now
  std::function<std::set<uint32_t>()> followed;
  // The streams playing on the tap's sink now, but those of process `pid`.
  std::function<std::set<uint32_t>(int32_t pid)> othersOnSink;
  std::function<void()> close;
};

// Two tones played 1 s apart on "speakers": the first lands within
// `toleranceMs` of when the player says it was heard, the second as far
// after it as parec on the monitor finds, and the blocks follow each other
// without gaps.
void expectTapTimesTones(TimedCapture& cap, const TapView& view, double toleranceMs);

// A sibling-like player that is left out and an unrelated one that is
// kept, overlapping: only the kept one is followed and heard (in time);
// once both are gone the tap is back to the sink's own sound.
void expectTapLeavesOutExcluded(TimedCapture& cap, std::atomic<int32_t>& excludedPid,
                                const TapView& view, double toleranceMs);

}  // namespace tavlo::test
