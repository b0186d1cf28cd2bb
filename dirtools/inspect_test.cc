/*
 * Tests for the inspect command, run in this process through runCommand and, in one test, as the
 * built program. Each test writes tone files or junk into a scratch directory. The successful
 * tests read the single-line JSON report through report(), which first checks that nothing failed.
 * They cover per-track format, sample rate, channels, bit rate and duration, and the whole
 * recording's rounded-up duration. They also check that refusals come in a fixed order and that
 * the program's status and output match the in-process outcome.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dirtools/commands.h"
#include "tests/support/command_run.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// Captures the command's status and message along with its standard output and standard error.
test::CommandRun inspect(const fs::path& dir) {
  return test::runCommand(testProcess(), [&] { return inspectAudio(dir); });
}

// Checks for a clean success: status 0, no message, an empty standard error, and output whose only
// newline is its last character, so the report is exactly one line. The parse does not throw: bad
// text yields a discarded value.
nlohmann::json report(const test::CommandRun& run) {
  EXPECT_EQ(run.status, 0) << run.message;
  EXPECT_EQ(run.message, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n' &&
              run.out.find('\n') == run.out.size() - 1)
      << run.out;
  return nlohmann::json::parse(run.out, nullptr, false);
}

TEST(Inspect, ReportsFormatRateAndDuration) {
  ScratchDir dir("inspect");
  ASSERT_TRUE(writeTones(dir / "me.m4a", {{3, 440}}));
  ASSERT_TRUE(ffmpegTone(dir / "them.m4a", 2, 440, {"-ar 44100 -ac 2 -c:a aac -b:a 64k"}));
  auto json = report(inspect(dir.path()));
  // The recording's duration follows the longer track: "me" is 3 s here and "them" 2 s.
  EXPECT_EQ(json["durationMs"], 3000);

  auto& me = json["tracks"]["me"];
  EXPECT_EQ(me["formatID"], 1633772392);  // 'aach'
  EXPECT_EQ(me["sampleRate"], 48000);
  EXPECT_EQ(me["channels"], 1);
  EXPECT_NEAR(me["bitsPerSecond"].get<double>(), 16000, 2000);
  EXPECT_NEAR(me["durationMs"].get<double>(), 3000, 0.01);

  auto& them = json["tracks"]["them"];
  EXPECT_EQ(them["formatID"], 1633772320);  // 'aac '
  EXPECT_EQ(them["sampleRate"], 44100);
  EXPECT_EQ(them["channels"], 2);
  EXPECT_GT(them["bitsPerSecond"].get<double>(), 20000);
  // The tolerance is looser than for "me" (30 ms against 0.01 ms).
  EXPECT_NEAR(them["durationMs"].get<double>(), 2000, 30);
}

// Track files of 250.4 ms and 100 ms: the whole recording is 251 ms, each
// track keeps its fraction.
TEST(Inspect, RoundsTheRecordingUp) {
  ScratchDir dir("inspect-round");
  // WAV data is written under an .m4a name. At 10000 Hz, 0.2504 s is 2504 frames, exactly 250.4
  // ms, and 0.1 s is 1000 frames.
  ASSERT_TRUE(ffmpegTone(dir / "me.m4a", 0.2504, 440, {"-ar 10000 -c:a pcm_s16le -f wav"}));
  ASSERT_TRUE(ffmpegTone(dir / "them.m4a", 0.1, 440, {"-ar 10000 -c:a pcm_s16le -f wav"}));
  auto json = report(inspect(dir.path()));
  // 250.4 ms rounds up to 251, not to the nearest value of 250.
  EXPECT_EQ(json["durationMs"], 251);
  EXPECT_NEAR(json["tracks"]["me"]["durationMs"].get<double>(), 250.4, 1e-6);
  EXPECT_EQ(json["tracks"]["me"]["formatID"], 1819304813);  // 'lpcm'
  EXPECT_NEAR(json["tracks"]["them"]["durationMs"].get<double>(), 100, 1e-6);
}

TEST(Inspect, MissingTracksAndEmptyDirectory) {
  ScratchDir dir("inspect-empty");
  // An empty directory still succeeds, with a zero duration and an empty tracks object.
  EXPECT_EQ(inspect(dir.path()).out, "{\"durationMs\":0,\"tracks\":{}}\n");

  // With only "them" present, "me" is absent from the report rather than listed as empty.
  ASSERT_TRUE(writeTones(dir / "them.m4a", {{1, 440}}));
  auto json = report(inspect(dir.path()));
  EXPECT_FALSE(json["tracks"].contains("me"));
  EXPECT_TRUE(json["tracks"].contains("them"));
  EXPECT_EQ(json["durationMs"], 1000);
}

// The checks run in the order "me" parts, "me" files, "them" parts, "them"
// files, metadata: the first that fails decides the message.
TEST(Inspect, RefusalsInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // "name:kind", kind tone/junk/empty
    std::string message;
  } cases[] = {
      {"unjoined me",
       {"me.m4a:junk", "me.1.m4a:tone"},
       "inspect: recording still has unjoined parts"},
      {"unreadable me before them's parts",
       {"me.m4a:junk", "them.m4a:tone", "them.1.m4a:tone"},
       "inspect: unreadable me.m4a"},
      {"them's parts",
       {"me.m4a:tone", "them.m4a:junk", "them.2.m4a:tone"},
       "inspect: recording still has unjoined parts"},
      {"unreadable them",
       {"me.m4a:tone", "them.m4a:junk", "part.1.json:text"},
       "inspect: unreadable them.m4a"},
      {"metadata after both tracks",
       {"me.m4a:tone", "them.m4a:tone", "part.1.json:text"},
       "inspect: recording still has part metadata"},
      {"metadata without tracks", {"part.json:text"}, "inspect: recording still has part metadata"},
  };
  // One half-second tone is written once and copied into every case that asks for a "tone" file.
  ScratchDir cache("inspect-cache");
  ASSERT_TRUE(writeTones(cache / "tone.m4a", {{0.5, 440}}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("inspect-refuse");
    for (auto& spec : c.files) {
      auto colon = spec.find(':');
      // Any kind other than "tone" is written as text: "junk" becomes 2000 bytes of 'j', and
      // everything else becomes part metadata with a start of 0.
      std::string name = spec.substr(0, colon), kind = spec.substr(colon + 1);
      if (kind == "tone")
        fs::copy_file(cache / "tone.m4a", dir / name);
      else
        writeText(dir / name, kind == "junk" ? std::string(2000, 'j') : "{\"startMs\":0}");
    }
    auto run = inspect(dir.path());
    // Each refusal ends with status 1, its message, and nothing on either stream.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.message, c.message);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
  }
}

// The program ends with the command's status after its message, and writes
// on standard output what the command wrote.
TEST(Inspect, TheProgramEndsWithTheOutcome) {
  ScratchDir good("inspect-program");
  ASSERT_TRUE(writeTones(good / "me.m4a", {{1, 440}}));
  ScratchDir refused("inspect-program-refused");
  // This directory holds only part metadata, so it is refused.
  writeText(refused / "part.1.json", "{\"startMs\":0}");
  for (const fs::path& dir : {good.path(), refused.path()}) {
    SCOPED_TRACE(dir);
    auto inProcess = inspect(dir);
    auto run = test::runProgram({TAVLO_AUDIO_BIN, "inspect", "--dir", dir.string()});
    EXPECT_EQ(run.status, inProcess.status);
    EXPECT_EQ(run.out, inProcess.out);
    // The program prints the command's message followed by a newline on standard error.
    EXPECT_EQ(run.err, inProcess.message.empty() ? "" : inProcess.message + "\n");
  }
  // These checks pin down the outcomes themselves, so the comparison above cannot pass with both
  // runs failing the same way.
  EXPECT_EQ(inspect(good.path()).status, 0);
  EXPECT_EQ(inspect(refused.path()).message, "inspect: recording still has part metadata");
}

}  // namespace
}  // namespace tavlo
