// join stopped by SIGKILL, and parts left by a recording stopped by SIGKILL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "dirtools/parts.h"
#include "platform/audio_file.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// A failed stat gives 0, so every file that cannot be read shares the one inode value 0 in the
// sets built from this.
ino_t inodeOf(const fs::path& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every audio file's inode that a name in `dir` or in its "original" folder
// points at.
std::set<ino_t> reachableInodes(const fs::path& dir) {
  std::set<ino_t> inodes;
  for (const fs::path& folder : {dir, dir / "original"}) {
    std::error_code ec;
    // The error_code form turns a missing "original" folder into an error that ends that folder's
    // loop at once instead of throwing, so a directory that has never been joined yields only its
    // own files.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".m4a") inodes.insert(inodeOf(it->path()));
  }
  return inodes;
}

void copyDirectory(const fs::path& from, const fs::path& to) {
  // Copying gives each run new inodes of its own, so a killed join can never touch the fixtures
  // that later runs copy again.
  for (auto& entry : fs::directory_iterator(from))
    fs::copy_file(entry.path(), to / entry.path().filename());
}

// Three parts per track: 8 s each at 0, 10 s and 20 s, a different tone in
// each, so that any lost, doubled or misplaced second shows.
struct Layout {
  double start;
  double hz;
};
const double kPartSeconds = 8;
const Layout kParts[] = {{0, 440}, {10, 660}, {20, 880}};
// The last part starts at 20 s and lasts 8 s, so a joined track is 28 s long.
const double kTotal = 28;

// 28 s at 48 kHz is 1,344,000 samples, within one sample. Each tone is checked 0.1 s in from its
// edges. The gap after each part must be silent, for example 8.05 to 9.95 s after the first part.
// The last part has no gap because its end of 28 s is not below kTotal.
void checkJoined(const fs::path& file) {
  auto samples = samples48(file);
  ASSERT_NEAR(double(samples.size()), kTotal * 48000, 1) << file;
  for (auto& p : kParts) {
    double end = p.start + kPartSeconds;
    EXPECT_GT(toneAmplitude(between(samples, p.start + 0.1, end - 0.1), p.hz), 0.2)
        << file << " at " << p.start;
    if (end < kTotal) {
      EXPECT_LT(rms(between(samples, end + 0.05, end + 1.95)), 0.003)
          << file << " after " << p.start;
    }
  }
}

TEST(JoinKilled, NothingIsLostAndASecondRunCompletes) {
  ScratchDir fixtures("kill-fixtures");
  for (const char* track : {"me", "them"}) {
    for (int k = 0; k < 3; k++) {
      // k = 0 names the base file "me.m4a", and k = 1 names "me.1.m4a". Only the later parts get a
      // part.k.json; for k = 1 it holds {"startMs":10000}.
      std::string name = std::string(track) + (k ? "." + std::to_string(k) : "") + ".m4a";
      ASSERT_TRUE(writeTones(fixtures / name, {{kPartSeconds, kParts[k].hz}}));
      if (k)
        writeText(fixtures / ("part." + std::to_string(k) + ".json"),
                  "{\"startMs\":" + std::to_string(int(kParts[k].start * 1000)) + "}");
    }
  }

  // How long an undisturbed join takes here.
  double seconds;
  {
    ScratchDir dir("kill-timing");
    copyDirectory(fixtures.path(), dir.path());
    // The kill points below are fractions of this measured time, so they fall in the same phases
    // on a slow or a fast machine.
    auto began = std::chrono::steady_clock::now();
    auto run = test::runProgram({TAVLO_AUDIO_BIN, "join", "--dir", dir.path().string()});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(run.status, 0) << run.err;
    checkJoined(dir / "me.m4a");
    checkJoined(dir / "them.m4a");
  }

  std::map<std::string, int> stoppedIn;
  for (double at : {0.02, 0.15, 0.3, 0.45, 0.6, 0.75, 0.85, 0.93, 0.97, 0.99}) {
    SCOPED_TRACE("killed at " + std::to_string(at * seconds) + " s");
    ScratchDir dir("killed");
    copyDirectory(fixtures.path(), dir.path());
    std::set<ino_t> before = reachableInodes(dir.path());

    test::RunOptions options;
    options.timeoutSeconds = at * seconds;
    auto killed =
        test::runProgram({TAVLO_AUDIO_BIN, "join", "--dir", dir.path().string()}, options);

    // Every file that held audio is still there under some name.
    std::set<ino_t> after = reachableInodes(dir.path());
    for (ino_t inode : before) EXPECT_TRUE(after.count(inode)) << "lost inode " << inode;

    // Killed runs are sorted by whether a ".joined" file was already on disk. This only counts
    // phases and asserts nothing.
    if (!killed.timedOut)
      stoppedIn["finished"]++;
    else if (fs::exists(dir / "me.joined.m4a") || fs::exists(dir / "them.joined.m4a"))
      stoppedIn["writing"]++;
    else
      stoppedIn["between"]++;

    // Wherever the first join stopped, a plain second run must finish and give the full 28 s
    // result.
    auto again = test::runProgram({TAVLO_AUDIO_BIN, "join", "--dir", dir.path().string()});
    ASSERT_EQ(again.status, 0) << again.err;
    checkJoined(dir / "me.m4a");
    checkJoined(dir / "them.m4a");
    for (auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "me.m4a" || name == "them.m4a" || name == "original") << name;
    }
    // The files of every part are kept in "original".
    std::set<ino_t> kept;
    // Each inode from before the join must be found here. That holds only if the part files were
    // moved into "original" by name, not rewritten.
    for (auto& entry : fs::directory_iterator(dir / "original")) kept.insert(inodeOf(entry.path()));
    for (ino_t inode : before) EXPECT_TRUE(kept.count(inode)) << "not retained: " << inode;
  }
  for (auto& [phase, n] : stoppedIn)
    std::cout << "join stopped while " << phase << ": " << n << "\n";
}

// Complete moof+mdat pairs at the top level of an MPEG-4 file.
int completeFragments(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  auto size = int64_t(fs::file_size(file));
  int64_t at = 0;
  int fragments = 0;
  bool inMoof = false;
  // Each top-level box begins with a 32-bit big-endian length and a 4-character type. A length of
  // 1 means a 64-bit length follows in the next 8 bytes.
  while (at + 8 <= size) {
    unsigned char head[16];
    in.seekg(at);
    in.read(reinterpret_cast<char*>(head), 8);
    uint64_t length = uint64_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    std::string type(reinterpret_cast<char*>(head + 4), 4);
    if (length == 1) {
      in.read(reinterpret_cast<char*>(head + 8), 8);
      length = 0;
      for (int i = 8; i < 16; i++) length = length << 8 | head[i];
    }
    // A length below 8, which includes 0, or a box running past the end of the file ends the walk.
    // A tail cut off by the kill is therefore not counted.
    if (length < 8 || at + int64_t(length) > size) break;
    if (type == "moof") inMoof = true;
    // Only an mdat that follows a moof counts, so an mdat with no moof before it adds nothing.
    if (type == "mdat" && inMoof) {
      fragments++;
      inMoof = false;
    }
    at += int64_t(length);
  }
  return fragments;
}

// writer-probe killed in the middle of writing leaves a fragmented file; as
// part 1 of a recording it joins with every complete fragment.
TEST(JoinKilled, PartCutOffWhileRecording) {
  ScratchDir dir("cut");
  ScratchDir probe("cut-probe");
  ASSERT_TRUE(ffmpegTone(dir / "fixture.wav", 20, 660, {"-c:a pcm_s16le"}));
  test::RunOptions options;
  options.env["TAVLO_AUDIO_TEST"] = "1";
  // The writer is stopped at 12.5 s into a 20 s input, so it dies partway through writing.
  options.timeoutSeconds = 12.5;
  options.input = "";
  auto run =
      test::runProgram({TAVLO_AUDIO_BIN, "writer-probe", "--dir", probe.path().string(), "--me",
                        (dir / "fixture.wav").string(), "--them", (dir / "fixture.wav").string()},
                       options);
  ASSERT_TRUE(run.timedOut) << run.err;
  fs::path cut = probe / "me.m4a";
  int fragments = completeFragments(cut);
  ASSERT_GE(fragments, 1);
  double seconds = Asset::open(cut)->duration();
  // The test expects each complete fragment to hold 5 s, so two fragments should read as about 10
  // s.
  EXPECT_NEAR(seconds, 5.0 * fragments, 0.2);

  // The base part is 2 s of 440 Hz and part 1 starts at 3 s. The joined file is then 3 s plus the
  // cut part's length, with silence between 2 and 3 s.
  ASSERT_TRUE(writeTones(dir / "me.m4a", {{2, 440}}));
  fs::rename(cut, dir / "me.1.m4a");
  writeText(dir / "part.1.json", R"({"startMs":3000})");
  fs::remove(dir / "fixture.wav");

  auto join = test::runProgram({TAVLO_AUDIO_BIN, "join", "--dir", dir.path().string()});
  ASSERT_EQ(join.status, 0) << join.err;
  auto samples = samples48(dir / "me.m4a");
  EXPECT_NEAR(double(samples.size()) / 48000, 3 + seconds, 0.001);
  EXPECT_GT(toneAmplitude(between(samples, 3.1, 3 + seconds - 0.1), 660), 0.2);
  EXPECT_LT(rms(between(samples, 2.05, 2.95)), 0.003);
  EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));
}

}  // namespace
}  // namespace tavlo
