// speech-clock through the shipped program.
#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace tavlo {
namespace {

struct ClockRun {
  const char* name;
  const char* rate;
  const char* input;
  const char* out;
};

// Each case runs the built program with the given rate and standard input, and expects status 0,
// empty standard error and exactly the listed output.
class SpeechClockCommand : public ::testing::TestWithParam<ClockRun> {};

TEST_P(SpeechClockCommand, PrintsOnePositionPerLineThatReads) {
  test::RunOptions options;
  options.input = GetParam().input;
  auto r = test::runProgram({TAVLO_AUDIO_BIN, "speech-clock", GetParam().rate}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "");
}

// At 16000 Hz, 1000 ms is frame 16000, and 0.03125 ms is half a frame, printed as 1. Of the
// unreadable lines only the space-padded "1000 1600" reads, while "1.5" and "0x10" are not frame
// counts.
INSTANTIATE_TEST_SUITE_P(
    Lines, SpeechClockCommand,
    ::testing::Values(
        ClockRun{"SnapsAndKeepsGaps", "16000", "1000 1600\n1100 1600\n2000 1600\n",
                 "16000\n17600\n32000\n"},
        ClockRun{"UnreadableLinesPrintNothing", "16000",
                 "abc 5\n1000\n1000 16 00\n\n1000 1.5\n1000 0x10\n  1000   1600  \n", "16000\n"},
        ClockRun{"HalvesAwayFromZero", "16000", "0.03125 0\n", "1\n"},
        ClockRun{"ToleranceTruncatesAt22050", "22050.0", "0 0\n49.93 0\n49.98 0\n", "0\n0\n1102\n"},
        // Outside the clock's domain: skipped, never a wrapped position, and
        // the clock goes on from where it was.
        ClockRun{"OutOfDomain", "16000",
                 "1000 1600\ninf 5\nnan 5\n1e300 5\n-1e300 5\n1100 -1\n"
                 "0 9223372036854775807\n1100 1600\n",
                 "16000\n17600\n"},
        ClockRun{"LastLineWithoutBreak", "16000", "1000 1600", "16000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
