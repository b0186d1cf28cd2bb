// writer-probe, run as the real program, and decode, run in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/diag/diagnostics.h"
#include "platform/audio_file.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/command_run.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

using tavlo::test::runProgram;

// Starts the program with standard input left open, waits until its standard
// output holds `line`, then kills it with SIGKILL. Returns what it wrote.
std::string killAfter(const std::vector<std::string>& argv, const std::string& line,
                      double timeoutSeconds) {
  // Both pipes are close-on-exec; dup2 onto 0 and 1 gives the child copies without that flag.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return "";
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  // Set only around fork, so the child inherits it and the test process goes on without it.
  setenv("TAVLO_AUDIO_TEST", "1", 1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // in[1] stays open until after the kill, so the probe waits on standard input for a "finish"
  // line it never gets, instead of seeing end of input.
  unsetenv("TAVLO_AUDIO_TEST");
  close(in[0]);
  close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // Reads until the marker appears, the deadline passes or the pipe ends; poll waits at most 100
  // ms, so the deadline is checked again at least that often.
  while (text.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  // SIGKILL gives the probe no chance to finish its files, leaving them as a crash would.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(in[1]);
  close(out[0]);
  return text;
}

// Start offsets of the top-level boxes of an MPEG-4 file, with their types.
std::vector<std::pair<int64_t, std::string>> boxes(const std::filesystem::path& path) {
  // Each box starts with a 4-byte big-endian size and a 4-byte type, and stepping by size visits
  // the top-level boxes. A size below 8 (0 or 1) ends the walk after that box is recorded.
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::pair<int64_t, std::string>> out;
  for (size_t at = 0; at + 8 <= d.size();) {
    uint32_t size = uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
                    uint32_t(uint8_t(d[at + 2])) << 8 | uint32_t(uint8_t(d[at + 3]));
    out.emplace_back(int64_t(at), d.substr(at + 4, 4));
    if (size < 8) break;
    at += size;
  }
  return out;
}

// Copies the file and truncates the copy to `bytes`, as if writing had stopped there.
void copyPrefix(const std::filesystem::path& from, const std::filesystem::path& to, int64_t bytes) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(to, uintmax_t(bytes));
}

// Interleaves a second channel at half the level; the first channel is the given samples.
std::vector<float> stereo(const std::vector<float>& mono) {
  std::vector<float> out;
  for (float v : mono) {
    out.push_back(v);
    out.push_back(0.5f * v);
  }
  return out;
}

// The probe is killed as soon as it reports writer-fed, without finish. Both 12 s fixtures, one at
// 44.1 kHz and stereo, must still read as mono AAC of at least 10 s (480000 frames at 48 kHz), and
// the container's duration must match the decoded count within 1 ms.
TEST(WriterProbe, KilledAfterFeedingLeavesReadableFragments) {
  ScratchDir dir("probe-crash");
  ASSERT_TRUE(test::writeWav(dir / "me.wav", test::speechLike(12, 48000, 1), 48000, 1));
  ASSERT_TRUE(test::writeWav(dir / "them.wav", stereo(test::speechLike(12, 44100, 2)), 44100, 2));
  std::string out =
      killAfter({TAVLO_AUDIO_BIN, "writer-probe", "--dir", (dir / "out").string(), "--me",
                 (dir / "me.wav").string(), "--them", (dir / "them.wav").string()},
                "writer-fed", 60);
  ASSERT_NE(out.find("\"t\":\"writer-fed\""), std::string::npos) << out;

  for (const char* name : {"me.m4a", "them.m4a"}) {
    SCOPED_TRACE(name);
    auto path = dir / "out" / name;
    auto probe = test::ffprobe(path);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "aac");
    EXPECT_EQ(probe->channels, 1);
    EXPECT_GE(probe->duration, 10.0);
    auto decoded = test::decoded48(path);
    ASSERT_TRUE(decoded);
    EXPECT_GE(decoded->size(), 480000u);
    auto asset = Asset::open(path);
    EXPECT_NEAR(asset->duration(), double(decoded->size()) / 48000, 0.001);
  }

  // Cut off inside the last fragment: the fragments before it still read,
  // exactly as a copy that ends before that fragment.
  auto path = dir / "out" / "me.m4a";
  // The file must end in a moof followed by an mdat, the last fragment.
  auto list = boxes(path);
  ASSERT_GE(list.size(), 4u);
  ASSERT_EQ(list.back().second, "mdat");
  ASSERT_EQ(list[list.size() - 2].second, "moof");
  const int64_t lastMoof = list[list.size() - 2].first;
  const int64_t lastMdat = list.back().first;
  // clean.m4a ends just before the last moof; cut.m4a keeps that moof and 100 bytes of the last
  // mdat. Both must decode to the same count, at least 5 s (240000 frames) and less than the
  // whole.
  copyPrefix(path, dir / "clean.m4a", lastMoof);
  copyPrefix(path, dir / "cut.m4a", lastMdat + 100);
  auto whole = test::decoded48(path);
  auto clean = test::decoded48(dir / "clean.m4a");
  auto cut = test::decoded48(dir / "cut.m4a");
  ASSERT_TRUE(whole && clean && cut);
  EXPECT_GE(clean->size(), 240000u);
  EXPECT_LT(clean->size(), whole->size());
  EXPECT_EQ(cut->size(), clean->size());
  EXPECT_NEAR(Asset::open(dir / "cut.m4a")->duration(), double(cut->size()) / 48000, 0.001);
  // What was read is the audio that was written, in its place.
  for (size_t i = 0; i < cut->size(); i += 4800) EXPECT_EQ((*cut)[i], (*whole)[i]) << i;
}

// With "finish" on standard input the probe completes both files. The single event reports the
// longer fixture, 3000 ms, and 5000 ms fragments, and each file is 48 kHz mono HE-AAC of its
// fixture's length to within 1 ms.
TEST(WriterProbe, FinishWritesCompleteFilesAndRefusesToOverwrite) {
  ScratchDir dir("probe-finish");
  ASSERT_TRUE(test::writeWav(dir / "me.wav", test::speechLike(3, 48000, 3), 48000, 1));
  ASSERT_TRUE(test::writeWav(dir / "them.wav", stereo(test::speechLike(2, 48000, 4)), 48000, 2));
  std::vector<std::string> argv = {TAVLO_AUDIO_BIN, "writer-probe",
                                   "--dir",         (dir / "out").string(),
                                   "--me",          (dir / "me.wav").string(),
                                   "--them",        (dir / "them.wav").string()};
  test::RunOptions options;
  options.env["TAVLO_AUDIO_TEST"] = "1";
  options.input = "finish\n";
  auto r = runProgram(argv, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto event = nlohmann::json::parse(r.out);
  EXPECT_EQ(event["t"], "writer-fed");
  EXPECT_EQ(event["inputMs"], 3000.0);
  EXPECT_EQ(event["fragmentMs"], 5000.0);

  struct Case {
    const char* name;
    double seconds;
  } cases[] = {{"me.m4a", 3.0}, {"them.m4a", 2.0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = test::ffprobe(dir / "out" / c.name);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->profile, "HE-AAC");
    EXPECT_EQ(probe->sampleRate, 48000);
    EXPECT_EQ(probe->channels, 1);
    EXPECT_NEAR(probe->duration, c.seconds, 0.001);
    auto decoded = test::decoded48(dir / "out" / c.name);
    ASSERT_TRUE(decoded);
    EXPECT_NEAR(double(decoded->size()), c.seconds * 48000, 1);
  }

  auto size = std::filesystem::file_size(dir / "out" / "me.m4a");
  // A second run finds the outputs already there: it exits 1 with the fixture message, and me.m4a
  // keeps its size.
  auto again = runProgram(argv, options);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "writer-probe requires new output and a short readable fixture\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "out" / "me.m4a"), size);
}

// 61 s at 8000 Hz is over the probe's 60 s limit, a missing fixture can't be opened, and without
// TAVLO_AUDIO_TEST=1 the entry point refuses before the probe runs. Each case exits 1 with its
// line on standard error and writes no me.m4a.
TEST(WriterProbe, Refusals) {
  ScratchDir dir("probe-refused");
  ASSERT_TRUE(test::writeWav(dir / "long.wav", std::vector<float>(61 * 8000, 0.0f), 8000, 1));
  ASSERT_TRUE(test::writeWav(dir / "ok.wav", std::vector<float>(800, 0.0f), 8000, 1));
  struct Case {
    const char* what;
    const char* me;
    bool testing;
    const char* message;
  } cases[] = {
      {"61 seconds", "long.wav", true,
       "writer-probe requires new output and a short readable fixture"},
      {"missing fixture", "none.wav", true,
       "writer-probe requires new output and a short readable fixture"},
      {"not testing", "ok.wav", false,
       "writer-probe requires TAVLO_AUDIO_TEST=1 and fixture paths"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RunOptions options;
    options.env["TAVLO_AUDIO_TEST"] = c.testing ? std::optional<std::string>("1") : std::nullopt;
    auto r = runProgram({TAVLO_AUDIO_BIN, "writer-probe", "--dir", (dir / "out").string(), "--me",
                         (dir / c.me).string(), "--them", (dir / "ok.wav").string()},
                        options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.message) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "me.m4a"));
  }
}

// Runs runDecode inside the test process, capturing its status, message and both output streams.
test::CommandRun decode(const std::string& path) {
  return test::runCommand(testProcess(), [&] { return runDecode(path); });
}

TEST(Decode, WritesSixteenKilohertzFloats) {
  ScratchDir dir("decode");
  auto path = dir / "one.wav";
  ASSERT_TRUE(test::writeWav(path, test::sine(1000, 0.5, 1.0, 48000), 48000, 1));
  auto r = decode(path.string());
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.err, "");
  // 1 s at 16 kHz is 16000 four-byte floats, 64000 bytes. The RMS of a 0.5 sine, 0.5/√2, is
  // checked over all but the first and last 100 samples.
  ASSERT_EQ(r.out.size(), 64000u);
  std::vector<float> samples(16000);
  std::memcpy(samples.data(), r.out.data(), r.out.size());
  EXPECT_NEAR(test::rms(samples, 100, 15900), 0.5 / std::sqrt(2), 0.001);

  // The program writes the same samples.
  auto program = runProgram({TAVLO_AUDIO_BIN, "decode", path.string()});
  EXPECT_EQ(program.status, 0) << program.err;
  EXPECT_EQ(program.out, r.out);

  // A missing file fails with status 1 and its message, writing nothing to either stream.
  auto missing = decode("no/such.m4a");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.message, "can't read no/such.m4a");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

// A reader that went away ends the samples early, with status 0 and no word.
TEST(Decode, AClosedReaderEndsWithoutAWord) {
  ScratchDir dir("decode-closed");
  auto path = dir / "long.wav";
  ASSERT_TRUE(test::writeWav(path, test::sine(1000, 0.5, 10.0, 48000), 48000, 1));
  // Standard output is pointed at a pipe whose read end is already closed, so the first write
  // fails. With SIGPIPE ignored, that write returns an error instead of ending the test process.
  // Pending output is flushed first, and the old descriptor is restored afterwards.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  Outcome outcome = runDecode(path.string());
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
}  // namespace tavlo
