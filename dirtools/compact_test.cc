/*
 * Tests what isCompactAudio accepts and what compactAudio does, both in-process and through the
 * real program. The suite builds its tone fixtures once in cache_; each test gets fresh dir_ and
 * staging_ scratch directories and copies the fixtures it needs into them.
 */
#include "dirtools/compact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dirtools/commands.h"
#include "platform/audio_file.h"
#include "tests/support/command_run.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// The in-process run keeps the Outcome message apart from what the command printed on standard
// output and standard error.
test::CommandRun compact(const fs::path& dir, const fs::path& out) {
  return test::runCommand(testProcess(), [&] { return compactAudio(testProcess(), dir, out); });
}

test::RunResult compactProgram(const fs::path& dir, const fs::path& out) {
  return test::runProgram(
      {TAVLO_AUDIO_BIN, "compact", "--dir", dir.string(), "--out", out.string()});
}

class CompactTest : public ::testing::Test {
 protected:
  // These run once per suite: he.m4a is a 3 s, 440 Hz tone that counts as compact, and lc.m4a is a
  // 2 s, 1000 Hz AAC-LC tone at 64 kb/s that does not.
  static void SetUpTestSuite() {
    cache_ = new ScratchDir("compact-fixtures");
    ASSERT_TRUE(writeTones(*cache_ / "he.m4a", {{3, 440}}));
    ASSERT_TRUE(ffmpegTone(*cache_ / "lc.m4a", 2, 1000, {"-ar 44100 -c:a aac -b:a 64k"}));
  }
  static void TearDownTestSuite() {
    delete cache_;
    cache_ = nullptr;
  }
  static ScratchDir* cache_;
  ScratchDir dir_{"compact"};
  ScratchDir staging_{"compact-out"};
};
ScratchDir* CompactTest::cache_ = nullptr;

TEST_F(CompactTest, WhatCountsAsCompact) {
  // WAV data under an .m4a name must be rejected, just as a missing file is.
  ASSERT_TRUE(ffmpegTone(dir_ / "wav.m4a", 1, 440, {"-c:a pcm_s16le -f wav"}));
  EXPECT_TRUE(isCompactAudio(*cache_ / "he.m4a"));
  EXPECT_FALSE(isCompactAudio(*cache_ / "lc.m4a"));
  EXPECT_FALSE(isCompactAudio(dir_ / "wav.m4a"));
  EXPECT_FALSE(isCompactAudio(dir_ / "missing.m4a"));
}

TEST_F(CompactTest, SameDirectoryIsRefused) {
  // The same directory is given three ways: directly, through a symlink, and with a trailing "."
  // segment.
  fs::create_directory_symlink(dir_.path(), staging_ / "link");
  for (const fs::path& out : {dir_.path(), staging_ / "link", dir_ / "."}) {
    auto run = compact(dir_.path(), out);
    EXPECT_EQ(run.status, 1) << out;
    EXPECT_EQ(run.message, "compact: separate output directory required");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CompactTest, TwoCompactSourcesGiveNull) {
  fs::copy_file(*cache_ / "he.m4a", dir_ / "me.m4a");
  fs::copy_file(*cache_ / "he.m4a", dir_ / "them.m4a");
  auto run = compact(dir_.path(), staging_ / "new");
  EXPECT_EQ(run.status, 0) << run.message;
  EXPECT_EQ(run.message, "");
  EXPECT_EQ(run.out, "null\n");
  // The staging directory is never created when nothing is copied.
  EXPECT_FALSE(fs::exists(staging_ / "new"));
}

// One compact source and one AAC-LC file: both are copied and proved.
TEST_F(CompactTest, CopiesBothTracks) {
  fs::copy_file(*cache_ / "he.m4a", dir_ / "me.m4a");
  fs::copy_file(*cache_ / "lc.m4a", dir_ / "them.m4a");
  // A nested path checks that missing parents of the staging directory are created.
  fs::path out = staging_ / "nested" / "out";
  auto run = compact(dir_.path(), out);
  ASSERT_EQ(run.status, 0) << run.message << run.err;
  EXPECT_EQ(run.message, "");
  EXPECT_EQ(run.err, "");
  auto json = nlohmann::json::parse(run.out);
  EXPECT_NEAR(json["me"]["sourceMs"].get<double>(), 3000, 0.1);
  EXPECT_NEAR(json["me"]["outputMs"].get<double>(), 3000, 0.1);
  EXPECT_NEAR(json["them"]["sourceMs"].get<double>(), 2000, 1);
  EXPECT_NEAR(json["them"]["outputMs"].get<double>(), json["them"]["sourceMs"].get<double>(), 0.1);
  for (const char* name : {"me.m4a", "them.m4a"}) {
    EXPECT_TRUE(isCompactAudio(out / name)) << name;
    EXPECT_GT(ffprobeSeconds(out / name), 1.9) << name;
  }
  auto them = samples48(out / "them.m4a");
  EXPECT_GT(toneAmplitude(between(them, 0.1, 1.9), 1000), 0.2);
  EXPECT_TRUE(fs::exists(dir_ / "them.m4a"));  // the source stays
}

TEST_F(CompactTest, MissingThemFailsAfterCopyingMe) {
  fs::copy_file(*cache_ / "lc.m4a", dir_ / "me.m4a");
  auto run = compact(dir_.path(), staging_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.message, "compact: source could not be decoded");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  // The copy of me made before them failed stays in staging.
  EXPECT_TRUE(isCompactAudio(staging_ / "me.m4a"));
  EXPECT_FALSE(fs::exists(staging_ / "them.m4a"));
}

TEST_F(CompactTest, UnwritableStagingFails) {
  fs::copy_file(*cache_ / "lc.m4a", dir_ / "me.m4a");
  // The staging path is a plain file, so the writer cannot open there, and the failure is reported
  // as an undecodable source.
  writeText(staging_ / "file", "not a directory");
  auto run = compact(dir_.path(), staging_ / "file");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.message, "compact: source could not be decoded");
  EXPECT_EQ(run.out, "");
}

// The program ends with the command's status after its message, and writes
// on standard output what the command wrote.
TEST_F(CompactTest, TheProgramEndsWithTheOutcome) {
  fs::copy_file(*cache_ / "he.m4a", dir_ / "me.m4a");
  fs::copy_file(*cache_ / "he.m4a", dir_ / "them.m4a");
  for (const fs::path& out : {staging_ / "new", dir_.path()}) {
    SCOPED_TRACE(out);
    auto inProcess = compact(dir_.path(), out);
    auto run = compactProgram(dir_.path(), out);
    EXPECT_EQ(run.status, inProcess.status);
    EXPECT_EQ(run.out, inProcess.out);
    EXPECT_EQ(run.err, inProcess.message.empty() ? "" : inProcess.message + "\n");
  }
  // The program runs did not create staging_/new, so an in-process run still finds both sources
  // compact.
  EXPECT_EQ(compact(dir_.path(), staging_ / "new").out, "null\n");
  EXPECT_EQ(compact(dir_.path(), dir_.path()).status, 1);
}

// A missing --out is caught by the entry before compactAudio ever runs.
TEST_F(CompactTest, OutputIsRequired) {
  auto run = test::runProgram({TAVLO_AUDIO_BIN, "compact", "--dir", dir_.path().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "compact: --out is required\n");
}

}  // namespace
}  // namespace tavlo
