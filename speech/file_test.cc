// speech-file in-process and through the test build, whose simulated
// transcriber answers every buffer it is given with one result timed like it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/process.h"
#include "platform/dispatch.h"
#include "platform/sim/speech.h"
#include "speech/commands.h"
#include "tests/support/command_run.h"
#include "tests/support/run.h"

namespace tavlo {
namespace {

using test::RunResult;
using test::TempDir;

// A file of `seconds` of a quiet tone, made by sox.
std::string toneFile(const TempDir& dir, const std::string& name, double seconds, int rate,
                     int channels) {
  std::string path = dir / name;
  std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                    " -b 16 '" + path + "' synth " + std::to_string(seconds) + " sine 300 vol 0.1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

struct FileRun {
  RunResult run;
  std::vector<nlohmann::json> events;
  double seconds = 0;
};

FileRun speechFile(const std::vector<std::string>& args, const std::string& sim = "") {
  std::vector<std::string> argv = {TAVLO_AUDIO_SIM_BIN, "speech-file"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::RunOptions options;
  options.env["TAVLO_SIM_SPEECH"] = sim;
  auto began = std::chrono::steady_clock::now();
  FileRun f;
  f.run = test::runProgram(argv, options);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::istringstream out(f.run.out);
  for (std::string line; std::getline(out, line);) f.events.push_back(nlohmann::json::parse(line));
  return f;
}

std::vector<nlohmann::json> eventsOf(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// speech-file LOCALE FILE run in this process with the simulated transcriber
// set by `sim`; its events are in `events`.
struct InProcessRun {
  test::CommandRun run;
  std::vector<nlohmann::json> events;
};

InProcessRun transcribed(const std::string& locale, const std::string& file,
                         const std::string& sim = "") {
  setSimSpeech(simSpeechFrom(sim));
  Process process(executor(), {"tavlo-audio", "speech-file", locale, file}, nullptr);
  InProcessRun r;
  r.run = test::runCommand(process, [&] { return transcribeFile(process, locale, file); });
  r.events = eventsOf(r.run.out);
  setSimSpeech({});
  return r;
}

std::vector<int64_t> starts(const std::vector<nlohmann::json>& events) {
  std::vector<int64_t> s;
  for (const auto& e : events) s.push_back(e["startMs"]);
  return s;
}

TEST(SpeechFile, FeedsBlocksOfTheFileAtTheirOwnTimes) {
  TempDir dir;
  // 16 kHz mono goes in unconverted: one buffer per 16000 frames, 1 s apart.
  auto plain = transcribed("en-us", toneFile(dir, "a.wav", 2.5, 16000, 1));
  EXPECT_EQ(plain.run.status, 0) << plain.run.message;
  EXPECT_EQ(plain.run.message, "");
  EXPECT_EQ(plain.run.err, "");
  EXPECT_EQ(starts(plain.events), (std::vector<int64_t>{0, 1000, 2000}));
  for (const auto& e : plain.events) {
    EXPECT_EQ(e["t"], "speech");
    EXPECT_EQ(e["track"], "them");
  }
  EXPECT_EQ(plain.events.back()["endMs"], 2500);

  // 44.1 kHz stereo is converted block by block; a block lasts 362.8 ms.
  auto converted = transcribed("EN-US", toneFile(dir, "b.wav", 1.0, 44100, 2));
  EXPECT_EQ(converted.run.status, 0) << converted.run.message;
  auto s = starts(converted.events);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], 0);
  EXPECT_NEAR(s[1], 363, 1);
  EXPECT_NEAR(s[2], 726, 1);
  EXPECT_NEAR(converted.events.back()["endMs"].get<double>(), 1000, 2);
}

TEST(SpeechFile, LiveGoesThroughATrackAndBreakInjectsTheOverlapOnce) {
  TempDir dir;
  auto longFile = toneFile(dir, "long.wav", 25, 48000, 1);
  auto live = speechFile({"en-US", longFile, "--live"});
  EXPECT_EQ(live.run.status, 0) << live.run.err;
  ASSERT_FALSE(live.events.empty());
  // The track's own events (pcm) stay off; its tap times follow its anchor.
  int64_t last = -1;
  for (const auto& e : live.events) {
    ASSERT_EQ(e["t"], "speech");
    EXPECT_GE(e["startMs"].get<int64_t>(), last);
    last = e["startMs"];
  }
  double spanMs =
      live.events.back()["endMs"].get<double>() - live.events[0]["startMs"].get<double>();
  EXPECT_NEAR(spanMs, 25000, 50);

  // With --break, once, a 100 ms buffer stamped at zero, then a 2 s pause.
  // The overlap is the one result from zero that comes after later ones: the
  // first result may also start at zero and, on a loaded machine, last
  // exactly 100 ms.
  auto overlaps = [](const FileRun& run) {
    int n = 0;
    for (size_t i = 1; i < run.events.size(); ++i)
      if (run.events[i]["startMs"] == 0 && run.events[i]["endMs"] == 100) ++n;
    return n;
  };
  auto broken = speechFile({"en-US", longFile, "--break", "--live"});
  EXPECT_EQ(broken.run.status, 0) << broken.run.err;
  EXPECT_EQ(overlaps(broken), 1);
  // The pause is time the run must take; a loaded machine only adds to it.
  EXPECT_GE(broken.seconds, 1.9);

  // Shorter than 20 s: --break never comes into play (no overlap, and so
  // no pause, which only ever follows it).
  auto shortBreak =
      speechFile({"en-US", toneFile(dir, "short.wav", 3, 48000, 1), "--live", "--break"});
  EXPECT_EQ(shortBreak.run.status, 0);
  EXPECT_EQ(overlaps(shortBreak), 0);
}

struct FailCase {
  const char* name;
  std::string locale;
  std::string file;  // "@" names a readable file
  std::string sim;
  std::string err;  // "@" is replaced by the file's path
};

class SpeechFileFailures : public ::testing::TestWithParam<FailCase> {};

// `err`: the log lines, the outcome's message last.
TEST_P(SpeechFileFailures, EndWithStatusOne) {
  const FailCase& c = GetParam();
  TempDir dir;
  std::string file = c.file == "@" ? toneFile(dir, "ok.wav", 0.5, 16000, 1) : dir / c.file;
  if (c.file == "text.wav") {
    std::ofstream(file) << "not audio";
  }
  auto r = transcribed(c.locale, file, c.sim);
  EXPECT_EQ(r.run.status, 1);
  EXPECT_TRUE(r.events.empty());
  std::string err = c.err;
  if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, file);
  EXPECT_FALSE(r.run.message.empty());
  EXPECT_EQ(r.run.err + r.run.message + "\n", err);

  // The program logs the same lines and ends with the same status.
  if (std::string(c.name) == "NotInstalled" || std::string(c.name) == "DoesNotStart") {
    auto program = speechFile({c.locale, file}, c.sim);
    EXPECT_EQ(program.run.status, 1);
    EXPECT_EQ(program.run.out, "");
    EXPECT_EQ(program.run.err, err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Start, SpeechFileFailures,
    ::testing::Values(FailCase{"NotInstalled", "fr-FR", "@", "", "fr-FR is not installed\n"},
                      FailCase{
                          "DoesNotStart", "en-US", "@", "refuse=1",
                          "speech them failed to start: simulated refusal\nspeech did not start\n"},
                      FailCase{"NoAudioFormat", "en-US", "@", "format=none",
                               "speech: no audio format\nspeech did not start\n"},
                      FailCase{"Missing", "en-US", "missing.wav", "", "can't read @\n"},
                      FailCase{"NotAudio", "en-US", "text.wav", "", "can't read @\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
