/*
 * Table-driven checks of SpeechClock::place: each case builds a clock from a rate and a starting
 * next, places its buffers in order, compares every returned start (nothing meaning rejected), and
 * then compares the final next. A second test feeds a hundred buffers that steadily drift from
 * their stamps, to show that the stream never steps back and never lags its stamps by the
 * tolerance.
 */
#include "speech/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavlo {
namespace {

struct Place {
  double atMs;
  int64_t frames;
  std::optional<int64_t> position;  // nothing: rejected
};

// name becomes the test's name through the instantiation's name generator; nextAfter is the
// clock's next once every place has run, including when the last one was rejected.
struct ClockCase {
  const char* name;
  double rate;
  std::optional<int64_t> next;
  std::vector<Place> places;
  std::optional<int64_t> nextAfter;
};

class ClockTable : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockTable, PlacesEachBufferAndMovesNext) {
  const ClockCase& c = GetParam();
  SpeechClock clock{c.rate, c.next};
  for (const auto& p : c.places)
    EXPECT_EQ(clock.place(p.atMs, p.frames), p.position) << p.atMs << " ms, " << p.frames;
  EXPECT_EQ(clock.next, c.nextAfter);
}

const double kInf = std::numeric_limits<double>::infinity();
const int64_t kMax = std::numeric_limits<int64_t>::max();

// At 16 kHz the tolerance is trunc(16000/20) = 800 samples. In JitterSnapsAGapStaysOpen, 1000 ms
// stamps 16000 and next becomes 17600; 1100 ms stamps 17600, below 17600+800, so it snaps to 17600
// and next becomes 19200; 2000 ms stamps 32000, not below 20000, so the hole stays. At 22050 the
// tolerance is trunc(1102.5) = 1102: stamp 1101 snaps to 0, stamp 1102 stays.
INSTANTIATE_TEST_SUITE_P(
    Clock, ClockTable,
    ::testing::Values(
        ClockCase{"FirstBufferAtItsStamp", 16000, {}, {{1234.5, 320, 19752}}, 20072},
        ClockCase{"HalfASampleRoundsUp", 16000, {}, {{0.03125, 0, 1}}, 1},
        ClockCase{"NegativeHalfRoundsAwayFromZero", 16000, {}, {{-0.03125, 0, -1}}, -1},
        ClockCase{"JitterSnapsAGapStaysOpen",
                  16000,
                  {},
                  {{1000, 1600, 16000}, {1100, 1600, 17600}, {2000, 1600, 32000}},
                  33600},
        ClockCase{"JustUnderTheTolerance", 16000, 16000, {{1049.9375, 10, 16000}}, 16010},
        ClockCase{"ExactlyTheTolerance", 16000, 16000, {{1050, 10, 16800}}, 16810},
        ClockCase{"OverlapSnaps", 16000, 16000, {{937.5, 10, 16000}}, 16010},
        ClockCase{"OnTime", 16000, 16000, {{1000, 10, 16000}}, 16010},
        ClockCase{"ToleranceTruncatesAt22050",
                  22050,
                  0,
                  {{1101.0 / 22.05, 0, 0}, {1102.0 / 22.05, 0, 1102}},
                  1102},
        ClockCase{"ToleranceAt44100", 44100, 0, {{2204.0 / 44.1, 0, 0}, {50, 0, 2205}}, 2205},
        ClockCase{"ZeroFramesLeaveNextAtThePosition", 16000, 100, {{500, 0, 8000}}, 8000},
        // Outside the domain nothing is placed and next stays as it was.
        ClockCase{"InfiniteStamp", 16000, 100, {{kInf, 10, {}}}, 100},
        ClockCase{"NotANumber", 16000, 100, {{std::nan(""), 10, {}}}, 100},
        ClockCase{"StampBeyond64Bits", 16000, {}, {{1e300, 10, {}}}, std::nullopt},
        ClockCase{"NegativeFrames", 16000, 100, {{0, -5, {}}}, 100},
        ClockCase{"EndBeyond64Bits", 16000, {}, {{0, kMax, 0}, {0, 1, {}}}, kMax},
        ClockCase{"ToleranceBeyond64Bits", 16000, kMax - 10, {{0, 0, {}}}, kMax - 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Clock, ManySmallOvershootsRunAheadUntilAJump) {
  // Buffers of 1610 frames stamped 100 ms apart: the stream runs ahead of the
  // stamps and never goes back; when stamps run ahead, it jumps to them.
  SpeechClock clock;
  // The fast stream starts 10 samples further ahead with each buffer, so every stamp stays below
  // next, every buffer snaps to the end of the one before, and last reaches exactly 100 × 1610.
  int64_t last = -1;
  for (int i = 0; i < 100; ++i) {
    auto p = clock.place(i * 100.0, 1610);
    ASSERT_TRUE(p);
    EXPECT_GE(*p, last);
    last = *p + 1610;
  }
  EXPECT_EQ(last, 100 * 1610);

  // The slow stream falls 10 samples further behind with each buffer; at i = 80 next is 127200,
  // and stamp 128000 is not below 127200 + 800, so it jumps to the stamp and the lag restarts at
  // zero.
  SpeechClock slow;
  for (int i = 0; i < 100; ++i) {
    auto p = slow.place(i * 100.0, 1590);
    ASSERT_TRUE(p);
    EXPECT_LT(i * 1600 - *p, 800) << "never lags a stamp by the tolerance";
  }
}

}  // namespace
}  // namespace tavlo
