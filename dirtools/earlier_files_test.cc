// Track files written before our own fragmented writer (by libavformat's
// muxer, kept in platform/media/testdata) are joined, inspected and
// compacted to the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "dirtools/commands.h"
#include "tests/support/command_run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

fs::path earlier(const std::string& name) {
  return fs::path(TAVLO_SOURCE_DIR) / "platform/media/testdata" / name;
}

// Frames at 48 kHz that each fixture plays, as today's reader reads them:
// 0.5 s (crashed), 0.75 s (closed) or 0.25 s (finished) of silence, then a
// tone of 1000 Hz (440 in the finished one).
constexpr size_t kCrashed48 = 144446, kCrashed32 = 146013, kClosed48 = 148322, kFinished48 = 120124;

test::CommandRun tool(const std::function<Outcome()>& command) {
  return test::runCommand(testProcess(), command);
}

TEST(EarlierFiles, Inspected) {
  ScratchDir dir("earlier-inspect");
  fs::copy_file(earlier("finished48.m4a"), dir / "me.m4a");
  fs::copy_file(earlier("crashed48.m4a"), dir / "them.m4a");
  auto run = tool([&] { return inspectAudio(dir.path()); });
  ASSERT_EQ(run.status, 0) << run.message;
  auto json = nlohmann::json::parse(run.out);
  EXPECT_NEAR(json["tracks"]["me"]["durationMs"].get<double>(), kFinished48 / 48.0, 1e-6);
  EXPECT_NEAR(json["tracks"]["them"]["durationMs"].get<double>(), kCrashed48 / 48.0, 1e-6);
  EXPECT_EQ(json["durationMs"], 3010);
  EXPECT_EQ(json["tracks"]["them"]["formatID"], 1633772392);  // 'aach'
}

// Part 0 of each track as a crash or a full disk left it, part 1 from 5 s on.
TEST(EarlierFiles, Joined) {
  ScratchDir dir("earlier-join");
  fs::copy_file(earlier("crashed48.m4a"), dir / "me.m4a");
  fs::copy_file(earlier("finished48.m4a"), dir / "me.1.m4a");
  fs::copy_file(earlier("closed48.m4a"), dir / "them.m4a");
  fs::copy_file(earlier("crashed32.m4a"), dir / "them.1.m4a");
  writeText(dir / "part.1.json", "{\"startMs\":5000}");
  auto run = tool([&] { return joinParts(testProcess(), dir.path()); });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.message, "");
  EXPECT_EQ(run.err, "");

  struct Case {
    const char* track;
    size_t part0, part1;
    double hz0, hz1;
  } cases[] = {{"me.m4a", kCrashed48, kFinished48, 1000, 440},
               {"them.m4a", kClosed48, kCrashed32, 1000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track);
    auto samples = samples48(dir / c.track);
    // 32 kHz is resampled to 48: a frame either way is rounding.
    EXPECT_NEAR(double(samples.size()), double(5 * 48000 + c.part1), 1);
    const double end0 = double(c.part0) / 48000;
    EXPECT_GT(toneAmplitude(between(samples, 0.8, end0 - 0.05), c.hz0), 0.2);
    EXPECT_LT(rms(between(samples, end0 + 0.05, 4.95)), 0.003);
    EXPECT_GT(toneAmplitude(between(samples, 5.8, 7.4), c.hz1), 0.2);
  }
}

TEST(EarlierFiles, Compacted) {
  ScratchDir dir("earlier-compact"), out("earlier-compact-out");
  fs::copy_file(earlier("crashed48.m4a"), dir / "me.m4a");
  // One source that is not compact makes compact re-encode both.
  ASSERT_TRUE(ffmpegTone(dir / "them.m4a", 2, 1000, {"-ar 44100 -c:a aac -b:a 64k"}));
  auto run = tool([&] { return compactAudio(testProcess(), dir.path(), out / "new"); });
  ASSERT_EQ(run.status, 0) << run.message;
  auto json = nlohmann::json::parse(run.out);
  EXPECT_NEAR(json["me"]["sourceMs"].get<double>(), kCrashed48 / 48.0, 1e-6);
  EXPECT_NEAR(json["me"]["outputMs"].get<double>(), kCrashed48 / 48.0, 1e-6);
  auto me = samples48(out / "new" / "me.m4a");
  EXPECT_EQ(me.size(), kCrashed48);
  EXPECT_LT(rms(between(me, 0, 0.45)), 0.01);
  EXPECT_GT(toneAmplitude(between(me, 0.6, 2.9), 1000), 0.2);
}

}  // namespace
}  // namespace tavlo
