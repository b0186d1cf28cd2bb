/*
 * Tests partsOf, uuidText and retainAudio against scratch directories: each test writes files into
 * a fresh ScratchDir, calls the function under test and compares part numbers, paths, starts or
 * link names with what it expects. isCanonicalUuid is shared by the uuidText and retainAudio
 * tests, and numbersOf reduces a part list to its numbers so that a whole order is checked in one
 * assertion.
 */
#include "dirtools/parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <set>

#include "tests/support/scratch_dir.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool isCanonicalUuid(const std::string& text) {
  // Thirty-six characters are 32 hexadecimal digits plus four dashes.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    // Dashes sit exactly at 8, 13, 18 and 23, splitting the 8-4-4-4-12 groups; every other
    // position must be a digit or A to F, so lower-case hex fails.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash != (c == '-')) return false;
    // The cast to uint8_t keeps a negative char out of isdigit, where it would be undefined.
    if (!dash && !(std::isdigit(uint8_t(c)) || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and must be 8,
  // 9, A or B for the RFC 4122 variant.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

std::vector<int64_t> numbersOf(const std::vector<PartEntry>& parts) {
  std::vector<int64_t> numbers;
  for (auto& p : parts) numbers.push_back(p.number);
  return numbers;
}

TEST(PartsOf, SortsNumericallyAndReadsStarts) {
  ScratchDir dir;
  // "them.3.m4a" belongs to another track and must not appear under "me"; "me.m4a" has no metadata
  // file, yet part 0 is expected to start at 0.
  for (auto name : {"me.m4a", "me.10.m4a", "me.2.m4a", "them.3.m4a"}) writeText(dir / name, "x");
  writeText(dir / "part.2.json", R"({"startMs":5000})");
  writeText(dir / "part.10.json", R"({"startMs":61000.5})");

  auto parts = partsOf("me", dir.path());
  // Numeric order puts 10 after 2, where name order would put "me.10.m4a" before "me.2.m4a".
  ASSERT_EQ(numbersOf(parts), (std::vector<int64_t>{0, 2, 10}));
  EXPECT_EQ(parts[0].url, dir / "me.m4a");
  EXPECT_EQ(parts[0].startMs, 0);
  EXPECT_EQ(parts[1].url, dir / "me.2.m4a");
  EXPECT_EQ(parts[1].startMs, 5000);
  // The fraction .5 must survive the reading.
  EXPECT_EQ(parts[2].startMs, 61000.5);

  EXPECT_EQ(numbersOf(partsOf("them", dir.path())), (std::vector<int64_t>{3}));
}

// Which file names count as a part of "me", and as which number.
TEST(PartsOf, NameTable) {
  struct Case {
    const char* name;
    int64_t number;  // -1: not a part
  } cases[] = {
      {"me.2.m4a", 2},
      {"me.02.m4a", 2},
      {"me.+2.m4a", 2},
      {"me..2.m4a", 2},
      {".me.2.m4a.", 2},
      {"me.9223372036854775807.m4a", 9223372036854775807},
      {"me.9223372036854775808.m4a", -1},
      {"me.0.m4a", -1},
      {"me.-1.m4a", -1},
      {"me.x.m4a", -1},
      {"me.2x.m4a", -1},
      {"me. 2.m4a", -1},
      {"me.2.aac", -1},
      {"me.2.m4a.tmp", -1},
      {"me.joined.m4a", -1},
      {"me.1.2.m4a", -1},
      {"Me.2.m4a", -1},
      {"them.2.m4a", -1},
      {"me.m4a", 0},
  };
  // Each case gets its own directory, so one name never shares a listing with another.
  for (auto& c : cases) {
    ScratchDir dir;
    writeText(dir / c.name, "x");
    auto parts = partsOf("me", dir.path());
    // Per the table, leading zeros, a plus sign and an extra dot still give a part, INT64_MAX is
    // accepted and one more is not, and 0 counts only as the plain "me.m4a".
    if (c.number < 0) {
      EXPECT_TRUE(parts.empty()) << c.name;
    } else {
      ASSERT_EQ(parts.size(), 1u) << c.name;
      EXPECT_EQ(parts[0].number, c.number) << c.name;
      EXPECT_EQ(parts[0].url, dir / c.name) << c.name;
    }
  }
}

TEST(PartsOf, MetadataThatDoesNotGiveANumberIsNaN) {
  struct Case {
    const char* text;  // nullptr: no file
    double start;      // NaN expected when NaN
  } cases[] = {
      {nullptr, NAN},
      {R"({"startMs":"5"})", NAN},
      {R"({"startMs":null})", NAN},
      {R"({"start":5})", NAN},
      {R"([5000])", NAN},
      {"5000", NAN},
      {R"({"startMs":5000)", NAN},
      {"", NAN},
      {R"({"startMs":5000})", 5000},
      {R"({"startMs":-20})", -20},
      {R"({"startMs":1.5e3})", 1500},
      {R"( {"startMs": 7, "other": "x"} )", 7},
  };
  for (auto& c : cases) {
    ScratchDir dir;
    // The audio file is always there; only the metadata text varies.
    writeText(dir / "me.4.m4a", "x");
    if (c.text) writeText(dir / "part.4.json", c.text);
    auto parts = partsOf("me", dir.path());
    ASSERT_EQ(parts.size(), 1u);
    // EXPECT_EQ cannot match NaN, since NaN compares unequal to itself, so NaN cases are checked
    // with isnan.
    if (std::isnan(c.start))
      EXPECT_TRUE(std::isnan(parts[0].startMs)) << (c.text ? c.text : "(none)");
    else
      EXPECT_EQ(parts[0].startMs, c.start) << c.text;
  }
}

TEST(PartsOf, WithoutPartZeroStartsAtTheLowestPart) {
  ScratchDir dir;
  writeText(dir / "me.3.m4a", "x");
  writeText(dir / "me.1.m4a", "x");
  // With no "me.m4a", the list simply begins at the lowest part found.
  EXPECT_EQ(numbersOf(partsOf("me", dir.path())), (std::vector<int64_t>{1, 3}));
}

TEST(PartsOf, SameNumberTwiceKeepsBoth) {
  ScratchDir dir;
  writeText(dir / "me.2.m4a", "x");
  writeText(dir / "me.02.m4a", "x");
  writeText(dir / "me.1.m4a", "x");
  auto parts = partsOf("me", dir.path());
  // "me.2.m4a" and "me.02.m4a" both read as 2; both are kept rather than one replacing the other.
  EXPECT_EQ(numbersOf(parts), (std::vector<int64_t>{1, 2, 2}));
}

TEST(PartsOf, UnlistableDirectoryGivesOnlyPartZero) {
  ScratchDir dir;
  // A directory that does not exist gives an empty list, not even part 0.
  EXPECT_TRUE(partsOf("me", dir / "missing").empty());
  // Root ignores the permission bits, so the listing would not fail.
  if (geteuid() == 0) GTEST_SKIP() << "root can list any directory";
  writeText(dir / "me.m4a", "x");
  writeText(dir / "me.1.m4a", "x");
  // Mode 0300 lets the owner open files by name but not list the directory, so only part 0, found
  // by its fixed name, is expected.
  ASSERT_EQ(chmod(dir.path().c_str(), 0300), 0);  // search but no read
  auto parts = partsOf("me", dir.path());
  // Read permission comes back before the check so the scratch directory can still be removed.
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(numbersOf(parts), (std::vector<int64_t>{0}));
}

TEST(UuidText, CanonicalAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto text = uuidText();
    EXPECT_TRUE(isCanonicalUuid(text)) << text;
    seen.insert(text);
  }
  // One hundred calls must give one hundred distinct texts.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RetainAudio, LinksUnderFreshNamesAndKeepsTheFile) {
  ScratchDir dir;
  writeText(dir / "me.2.m4a", "audio");
  ASSERT_FALSE(retainAudio(dir / "me.2.m4a", dir.path()));
  // A second call on the same file must succeed and add another link, since each link gets a new
  // UUID.
  ASSERT_FALSE(retainAudio(dir / "me.2.m4a", dir.path()));

  std::vector<fs::path> links;
  for (auto& e : fs::directory_iterator(dir / "original")) links.push_back(e.path());
  ASSERT_EQ(links.size(), 2u);
  EXPECT_NE(links[0], links[1]);
  for (auto& link : links) {
    std::string name = link.filename().string();
    // The link name is a 36-character UUID followed by "-" and the file's own name.
    EXPECT_TRUE(isCanonicalUuid(name.substr(0, 36)) && name.substr(36) == "-me.2.m4a") << name;
    EXPECT_TRUE(fs::equivalent(link, dir / "me.2.m4a"));  // a hard link, not a copy
  }
  // Three names for one file: the file itself plus its two links.
  EXPECT_EQ(fs::hard_link_count(dir / "me.2.m4a"), 3u);
}

TEST(RetainAudio, ReportsFileSystemErrors) {
  ScratchDir dir;
  EXPECT_TRUE(retainAudio(dir / "missing.m4a", dir.path()));  // nothing to link
  // The folder exists even though linking the missing file failed.
  EXPECT_TRUE(fs::is_directory(dir / "original"));

  ScratchDir blocked;
  writeText(blocked / "me.m4a", "x");
  // A regular file named "original" stands where the folder must go, so retaining fails.
  writeText(blocked / "original", "a file in the way");
  EXPECT_TRUE(retainAudio(blocked / "me.m4a", blocked.path()));
}

}  // namespace
}  // namespace tavlo
