/*
 * Checks the track fragment header and track run parsers on contents built from big-endian words,
 * so that flag bits and field offsets can be read straight off the test data. Cases cover optional
 * fields, the fall back to defaults, and contents shorter than their flags or count require.
 */
#include "platform/media/mp4_fragment.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavlo {
namespace {

// Big-endian words, as the boxes hold them.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  // Each word becomes four bytes, most significant first: 0x1b gives 00 00 00 1b.
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(w >> s));
  return out;
}

TEST(TrackFragmentHeader, ReadsTheFieldsItsFlagsName) {
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    bool parses;
    std::optional<uint64_t> base;
    std::optional<uint32_t> duration, size;
  };
  // 0x1b is base offset, description, duration and size; the 64-bit base is the two words 0 and
  // 4096. 0x18 needs 16 bytes but gets 12.
  const Case cases[] = {
      {"id only", words({0, 7}), true, {}, {}, {}},
      {"every field", words({0x1b, 7, 0, 4096, 1, 1024, 300}), true, 4096, 1024, 300},
      {"description skipped", words({0x12, 7, 9, 300}), true, {}, {}, 300},
      {"cut before the size", words({0x18, 7, 1024}), false, {}, {}, {}},
      {"no id", words({0}), false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parsedTfhd(c.content.data(), c.content.size());
    ASSERT_EQ(h.has_value(), c.parses);
    if (!h) continue;
    EXPECT_EQ(h->trackId, 7u);
    EXPECT_EQ(h->baseDataOffset, c.base);
    EXPECT_EQ(h->defaultDuration, c.duration);
    EXPECT_EQ(h->defaultSize, c.size);
  }
}

TEST(TrackRun, ReadsEntriesAndFallsBackToDefaults) {
  // Data offset -8, first-sample flags, then (duration, size, flags) each.
  auto content = words({0x705, 2, uint32_t(-8), 0xAA, 1024, 300, 0, 2048, 310, 0});
  // 0x705 is data offset, first-sample flags, duration, size and per-sample flags, giving 12-byte
  // entries; uint32_t(-8) reads back as int32 -8.
  auto run = TrackRun::parsed(content.data(), content.size());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->count(), 2u);
  EXPECT_EQ(run->dataOffset(), -8);
  EXPECT_TRUE(run->givesDurations());
  EXPECT_TRUE(run->givesSizes());
  // The run gives both fields, so the defaults {1, 1} go unused.
  EXPECT_EQ(run->entry(1, {1, 1}).duration, 2048u);
  EXPECT_EQ(run->entry(1, {1, 1}).size, 310u);

  // Sizes only: durations come from the defaults.
  auto sizes = words({0x200, 2, 300, 310});
  auto bare = TrackRun::parsed(sizes.data(), sizes.size());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->dataOffset());
  EXPECT_FALSE(bare->givesDurations());
  EXPECT_EQ(bare->entry(0, {1024, 1}).duration, 1024u);
  EXPECT_EQ(bare->entry(0, {1024, 1}).size, 300u);
}

TEST(TrackRun, DeclinesRunsLargerThanTheirBox) {
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
  };
  // Counts against room: 0x300 entries take 8 bytes, so 16 bytes hold 2, not 3. The first-sample
  // flags push i to 16, past 12 bytes. Also, 1 << 25 exceeds the default mostBare of 1 << 24.
  const Case cases[] = {
      {"count past the entries", words({0x300, 3, 1024, 300, 1024, 300})},
      {"data offset cut", words({0x1, 0})},
      {"first-sample flags cut", words({0x5, 0, 0})},
      {"bare run of absurd length", words({0x0, 1u << 25})},
      {"no count", words({0x300})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TrackRun::parsed(c.content.data(), c.content.size()));
  }
}

}  // namespace
}  // namespace tavlo
