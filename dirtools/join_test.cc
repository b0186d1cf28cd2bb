#include "dirtools/join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <set>

#include "dirtools/commands.h"
#include "dirtools/parts.h"
#include "tests/support/command_run.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// Join logs each failure as it goes; its outcome carries no message.
test::CommandRun join(const fs::path& dir) {
  auto run = test::runCommand(testProcess(), [&] { return joinParts(testProcess(), dir); });
  EXPECT_EQ(run.message, "");
  return run;
}

ino_t inodeOf(const fs::path& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<ino_t> retainedInodes(const fs::path& dir) {
  std::set<ino_t> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "original", ec), end; !ec && it != end; it.increment(ec))
    inodes.insert(inodeOf(it->path()));
  return inodes;
}

size_t retainedCount(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir / "original", ec), end; !ec && it != end; it.increment(ec))
    n++;
  return n;
}

// Fixture files are written once per run and copied into each case.
class JoinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new ScratchDir("join-fixtures");
    ASSERT_TRUE(writeTones(*cache_ / "a60.m4a", {{60, 440}}));
    ASSERT_TRUE(writeTones(*cache_ / "b10.m4a", {{10, 1000}}));
    ASSERT_TRUE(writeTones(*cache_ / "c2.m4a", {{2, 440}}));
    ASSERT_TRUE(writeTones(*cache_ / "d1.m4a", {{1, 1000}}));
  }
  static void TearDownTestSuite() {
    delete cache_;
    cache_ = nullptr;
  }
  void place(const std::string& fixture, const std::string& name) {
    fs::copy_file(*cache_ / fixture, dir_ / name);
  }
  void startAt(int64_t part, const std::string& ms) {
    writeText(dir_ / ("part." + std::to_string(part) + ".json"), "{\"startMs\":" + ms + "}");
  }

  static ScratchDir* cache_;
  ScratchDir dir_{"join"};
};
ScratchDir* JoinTest::cache_ = nullptr;

TEST_F(JoinTest, NothingToJoinChangesNothing) {
  place("c2.m4a", "me.m4a");
  place("d1.m4a", "them.m4a");
  ino_t me = inodeOf(dir_ / "me.m4a"), them = inodeOf(dir_ / "them.m4a");
  auto run = join(dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(inodeOf(dir_ / "me.m4a"), me);
  EXPECT_EQ(inodeOf(dir_ / "them.m4a"), them);
  EXPECT_FALSE(fs::exists(dir_ / "original"));
}

// A 60 s part 0 and a 10 s part 1 laid at 65 s (a gap) or 55 s (overlap:
// part 1 follows directly, nothing is trimmed).
TEST_F(JoinTest, LaysPartsOnTheTimeline) {
  struct Case {
    const char* startMs;
    double gapSeconds;
  } cases[] = {{"65000", 5}, {"55000", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.startMs);
    ScratchDir dir("join-timeline");
    fs::copy_file(*cache_ / "a60.m4a", dir / "me.m4a");
    fs::copy_file(*cache_ / "b10.m4a", dir / "me.1.m4a");
    writeText(dir / "part.1.json", std::string("{\"startMs\":") + c.startMs + "}");
    std::set<ino_t> old = {inodeOf(dir / "me.m4a"), inodeOf(dir / "me.1.m4a")};

    auto run = join(dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));
    EXPECT_FALSE(fs::exists(dir / "part.1.json"));
    EXPECT_FALSE(fs::exists(dir / "me.joined.m4a"));
    EXPECT_EQ(retainedInodes(dir.path()), old);

    double total = 70 + c.gapSeconds;
    auto samples = samples48(dir / "me.m4a");
    EXPECT_NEAR(double(samples.size()), total * 48000, 1);
    EXPECT_NEAR(ffprobeSeconds(dir / "me.m4a"), total, 0.03);
    EXPECT_GT(toneAmplitude(between(samples, 0.1, 59.9), 440), 0.2);
    EXPECT_LT(toneAmplitude(between(samples, 0.1, 59.9), 1000), 0.02);
    if (c.gapSeconds > 0) {
      EXPECT_LT(rms(between(samples, 60.05, 64.95)), 0.003);
    }
    double p1 = 60 + c.gapSeconds;
    EXPECT_GT(toneAmplitude(between(samples, p1 + 0.1, total - 0.1), 1000), 0.2);
    EXPECT_LT(toneAmplitude(between(samples, p1 + 0.1, total - 0.1), 440), 0.02);
  }
}

// A 75 s me.m4a that already holds part 1 (10 s at 65 s): the part is only
// retired, the track file is not rewritten.
TEST_F(JoinTest, AlreadyJoinedOnlyRetiresParts) {
  ASSERT_TRUE(writeTones(dir_ / "me.m4a", {{60, 440}, {5, 0}, {10, 1000}}));
  place("b10.m4a", "me.1.m4a");
  startAt(1, "65000");
  ino_t me = inodeOf(dir_ / "me.m4a"), part1 = inodeOf(dir_ / "me.1.m4a");

  auto run = join(dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(inodeOf(dir_ / "me.m4a"), me);
  EXPECT_FALSE(fs::exists(dir_ / "me.1.m4a"));
  EXPECT_FALSE(fs::exists(dir_ / "part.1.json"));
  EXPECT_EQ(retainedInodes(dir_.path()), std::set<ino_t>{part1});
}

// part.1.json is missing for "me": "me" is refused and left alone, "them"
// is still joined, and no metadata is deleted.
TEST_F(JoinTest, MissingTimelineRefusesTheTrackOnly) {
  place("c2.m4a", "me.m4a");
  place("d1.m4a", "me.1.m4a");
  place("c2.m4a", "them.m4a");
  place("d1.m4a", "them.2.m4a");
  startAt(2, "3000");
  ino_t me = inodeOf(dir_ / "me.m4a");

  // The program, as the host runs it: the status and the log line.
  auto run = test::runProgram({TAVLO_AUDIO_BIN, "join", "--dir", dir_.path().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "join: missing or invalid part timeline\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(inodeOf(dir_ / "me.m4a"), me);
  EXPECT_TRUE(fs::exists(dir_ / "me.1.m4a"));
  EXPECT_FALSE(fs::exists(dir_ / "them.2.m4a"));
  EXPECT_NEAR(double(samples48(dir_ / "them.m4a").size()), 4 * 48000, 1);
  EXPECT_TRUE(fs::exists(dir_ / "part.2.json"));
}

TEST_F(JoinTest, InvalidStartsRefuseTheTrack) {
  for (const char* text : {R"({"startMs":-1})", R"({"startMs":"5"})", R"({"startMs":1e400})"}) {
    SCOPED_TRACE(text);
    ScratchDir dir("join-invalid");
    fs::copy_file(*cache_ / "c2.m4a", dir / "me.m4a");
    fs::copy_file(*cache_ / "d1.m4a", dir / "me.1.m4a");
    writeText(dir / "part.1.json", text);
    auto run = join(dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "join: missing or invalid part timeline\n");
    EXPECT_TRUE(fs::exists(dir / "me.1.m4a"));
    EXPECT_FALSE(fs::exists(dir / "original"));
  }
}

// Parts 1 and 2 without a part 0: silence from time 0 to part 1.
TEST_F(JoinTest, PartsWithoutPartZero) {
  place("c2.m4a", "me.1.m4a");
  place("d1.m4a", "me.2.m4a");
  startAt(1, "1000");
  startAt(2, "5000");
  auto run = join(dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "me.1.m4a"));
  EXPECT_FALSE(fs::exists(dir_ / "me.2.m4a"));
  EXPECT_EQ(retainedCount(dir_.path()), 2u);
  auto samples = samples48(dir_ / "me.m4a");
  EXPECT_NEAR(double(samples.size()), 6 * 48000, 1);
  EXPECT_LT(rms(between(samples, 0, 0.95)), 0.003);
  EXPECT_GT(toneAmplitude(between(samples, 1.1, 2.9), 440), 0.2);
  EXPECT_LT(rms(between(samples, 3.05, 4.95)), 0.003);
  EXPECT_GT(toneAmplitude(between(samples, 5.1, 5.9), 1000), 0.2);
}

// A 0-byte part is skipped but still retired; a stale joined file from an
// earlier run is replaced.
TEST_F(JoinTest, EmptyPartAndStaleJoinedFile) {
  place("c2.m4a", "me.m4a");
  writeText(dir_ / "me.1.m4a", "");
  place("d1.m4a", "me.2.m4a");
  startAt(1, "2500");
  startAt(2, "3000");
  writeText(dir_ / "me.joined.m4a", "left over from a run that was stopped");

  auto run = join(dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "join: me.1.m4a is empty; skipped\n");
  EXPECT_FALSE(fs::exists(dir_ / "me.joined.m4a"));
  EXPECT_FALSE(fs::exists(dir_ / "me.1.m4a"));
  EXPECT_FALSE(fs::exists(dir_ / "part.1.json"));
  EXPECT_EQ(retainedCount(dir_.path()), 3u);
  auto samples = samples48(dir_ / "me.m4a");
  EXPECT_NEAR(double(samples.size()), 4 * 48000, 1);
  EXPECT_GT(toneAmplitude(between(samples, 3.1, 3.9), 1000), 0.2);
}

// Parts made by other encoders join too: AAC-LC at 44.1 kHz stereo and a WAV.
TEST_F(JoinTest, DecodesOtherFormats) {
  place("c2.m4a", "me.m4a");
  ASSERT_TRUE(ffmpegTone(dir_ / "me.1.m4a", 1, 1000, {"-ac 2 -ar 44100 -c:a aac -b:a 64k"}));
  ASSERT_TRUE(ffmpegTone(dir_ / "me.2.m4a", 1, 440, {"-ar 16000 -c:a pcm_s16le -f wav"}));
  startAt(1, "2000");
  startAt(2, "3500");
  auto run = join(dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  auto samples = samples48(dir_ / "me.m4a");
  EXPECT_NEAR(double(samples.size()), 4.5 * 48000, 1);
  // Stereo is mixed down at -3 dB.
  EXPECT_GT(toneAmplitude(between(samples, 2.1, 2.9), 1000), 0.15);
  EXPECT_LT(rms(between(samples, 3.05, 3.45)), 0.003);
  EXPECT_GT(toneAmplitude(between(samples, 3.6, 4.4), 440), 0.2);
}

// A part that cannot be decoded keeps everything as it was.
TEST_F(JoinTest, UnreadablePartKeepsEverything) {
  place("c2.m4a", "me.m4a");
  writeText(dir_ / "me.1.m4a", std::string(4096, 'x'));
  startAt(1, "2000");
  ino_t me = inodeOf(dir_ / "me.m4a");
  auto run = join(dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "join: unreadable me.1.m4a; keeping all parts\n");
  EXPECT_EQ(inodeOf(dir_ / "me.m4a"), me);
  EXPECT_TRUE(fs::exists(dir_ / "me.1.m4a"));
  EXPECT_TRUE(fs::exists(dir_ / "part.1.json"));
  EXPECT_FALSE(fs::exists(dir_ / "me.joined.m4a"));
  EXPECT_FALSE(fs::exists(dir_ / "original"));
}

// When no part reads to its end there is nothing to write.
TEST_F(JoinTest, NothingReadable) {
  writeText(dir_ / "me.1.m4a", "");
  startAt(1, "0");
  auto run = join(dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "join: me.1.m4a is empty; skipped\njoin: nothing readable for me\n");
  EXPECT_TRUE(fs::exists(dir_ / "me.1.m4a"));
  EXPECT_FALSE(fs::exists(dir_ / "me.joined.m4a"));
}

// A commit that cannot link the parts leaves the parts and the joined file.
TEST_F(JoinTest, CommitFailureKeepsTheJoinedFile) {
  place("c2.m4a", "me.m4a");
  place("d1.m4a", "me.1.m4a");
  startAt(1, "2000");
  writeText(dir_ / "original", "a file where the folder should be");
  auto run = join(dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("join: can't write " + (dir_ / "me.m4a").string() + ": ", 0), 0u)
      << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "me.1.m4a"));
  EXPECT_TRUE(fs::exists(dir_ / "me.joined.m4a"));
  EXPECT_NEAR(double(samples48(dir_ / "me.m4a").size()), 2 * 48000, 1);
}

// Metadata whose parts are gone from both tracks (a run stopped between
// retiring the parts and deleting it) is cleared by the next run.
TEST_F(JoinTest, ClearsMetadataOfRetiredParts) {
  place("c2.m4a", "me.m4a");
  startAt(1, "1000");
  startAt(2, "1000");
  place("d1.m4a", "them.2.m4a");
  auto run = join(dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "part.1.json"));
  EXPECT_FALSE(fs::exists(dir_ / "part.2.json"));
}

TEST(DecodedAudio, LengthAndCopy) {
  ScratchDir dir("decoded");
  ASSERT_TRUE(writeTones(dir / "one.m4a", {{1, 440}}));
  EXPECT_EQ(decodedAudio(dir / "one.m4a", nullptr), 1000.0);

  ASSERT_TRUE(ffmpegTone(dir / "lc.m4a", 2, 440, {"-ar 44100 -c:a aac -b:a 64k"}));
  auto copy = Track::forFile(testProcess(), "me", dir / "copy.m4a");
  copy->openWriter();
  auto ms = decodedAudio(dir / "lc.m4a", copy.get());
  ASSERT_TRUE(ms);
  EXPECT_NEAR(*ms, 2000, 0.1);
  EXPECT_EQ(double(copy->frames()) / 48, *ms);
  copy->cancel();

  EXPECT_FALSE(decodedAudio(dir / "missing.m4a", nullptr));
  writeText(dir / "junk.m4a", "not audio");
  EXPECT_FALSE(decodedAudio(dir / "junk.m4a", nullptr));
}

}  // namespace
}  // namespace tavlo
