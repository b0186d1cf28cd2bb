#include "platform/soundserver/timeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavlo {
namespace {

constexpr int64_t kMs = 1'000'000;

// 10 ms chunks at 48 kHz, truly heard from host time `origin`, arriving
// after the delays given (one per chunk).
int64_t feed(HeardClock& clock, int64_t origin, const std::vector<int64_t>& delaysMs,
             int64_t firstChunk = 0) {
  int64_t end = 0;
  for (size_t k = 0; k < delaysMs.size(); ++k) {
    end = (firstChunk + int64_t(k) + 1) * 480;
    clock.observe(end, origin + end * kMs / 48 + delaysMs[k] * kMs);
  }
  return end;
}

TEST(HeardClock, FollowsTheEarliestArrivalNotTheAverage) {
  HeardClock clock(48000);
  EXPECT_FALSE(clock.at(0));
  const int64_t origin = 5000 * kMs;
  // Jittery delays of 2 to 40 ms; the 2 ms ones reveal the truth.
  feed(clock, origin, {30, 12, 40, 2, 25, 8, 33, 2, 19});
  ASSERT_TRUE(clock.at(0));
  EXPECT_NEAR(double(*clock.at(0) - origin) / kMs, 2, 0.5);
  EXPECT_NEAR(double(*clock.at(48000) - origin) / kMs, 1002, 0.5);
}

TEST(HeardClock, ALateFirstBurstDoesNotHoldTheAnchor) {
  // The first chunks come in one burst 500 ms late, then on time.
  HeardClock clock(48000);
  const int64_t origin = 0;
  for (int64_t k = 1; k <= 50; ++k) clock.observe(k * 480, 500 * kMs + 3 * kMs);
  feed(clock, origin, {3, 3, 3}, 50);
  EXPECT_NEAR(double(*clock.at(0) - origin) / kMs, 3, 0.5);
}

TEST(HeardClock, RisesAfterAStallAndFollowsASlowClock) {
  HeardClock stalled(48000);
  int64_t end = feed(stalled, 0, std::vector<int64_t>(20, 1));
  // 300 ms of lost frames: every later chunk arrives 300 ms "late".
  feed(stalled, 300 * kMs, std::vector<int64_t>(20, 1), end / 480);
  EXPECT_NEAR(double(*stalled.at(0)) / kMs, 301, 1);

  // A capture clock 200 ppm slow: the anchor keeps within a millisecond.
  HeardClock slow(48000);
  int64_t frames = 0;
  for (int k = 0; k < 60000; ++k) {  // 10 minutes of 10 ms chunks
    frames += 480;
    double trueNs = double(frames) * 1e9 / 48000 * (1 + 200e-6);
    slow.observe(frames, int64_t(trueNs) + 2 * kMs);
  }
  double expected = double(frames) * 1e9 / 48000 * (1 + 200e-6) + 2 * kMs;
  EXPECT_NEAR(double(*slow.at(frames)) / kMs, expected / kMs, 1);
}

std::vector<float> ones(uint32_t frames, float v, uint32_t channels = 1) {
  return std::vector<float>(size_t(frames) * channels, v);
}

TEST(Mixer, SumsSourcesByTheirHeardTimes) {
  Mixer m(1, 1000, 0);  // 1 kHz: one frame per millisecond
  auto a = ones(100, 0.25f);
  auto b = ones(50, 0.5f);
  m.add(1, a.data(), 100, 0);
  m.add(2, b.data(), 50, 30 * kMs);
  auto block = m.take(200 * kMs);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->frames, 200u);
  EXPECT_EQ(block->heardNs, 0);
  EXPECT_FLOAT_EQ(block->samples[10], 0.25f);
  EXPECT_FLOAT_EQ(block->samples[40], 0.75f);
  EXPECT_FLOAT_EQ(block->samples[90], 0.25f);
  EXPECT_FLOAT_EQ(block->samples[150], 0.0f);  // nobody played: silence
  EXPECT_FALSE(m.take(200 * kMs));
  auto next = m.take(250 * kMs);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->heardNs, 200 * kMs);
  EXPECT_EQ(next->frames, 50u);
}

TEST(Mixer, KeepsEachSourceOnItsOwnFrameCount) {
  // Heard times that wander, even far, do not move a source: only its own
  // frame count does (null data is a hole it reported: silence).
  struct Case {
    const char* name;
    int64_t secondHeardMs;  // the second chunk's heard time; truly 10
  };
  for (const Case& c :
       std::vector<Case>{{"on time", 10}, {"jitter", 13}, {"far late", 100}, {"far early", -50}}) {
    Mixer m(1, 1000, 0);
    auto one = ones(10, 1.0f);
    m.add(1, one.data(), 10, 0);
    m.add(1, one.data(), 10, c.secondHeardMs * kMs);
    m.add(1, nullptr, 10, 500 * kMs);
    m.add(1, one.data(), 10, 700 * kMs);
    EXPECT_EQ(*m.reached(1), 40) << c.name;
    auto block = m.take(60 * kMs);
    ASSERT_TRUE(block) << c.name;
    ASSERT_GE(block->frames, 40u) << c.name;
    for (uint32_t f = 0; f < 40; ++f)
      ASSERT_FLOAT_EQ(block->samples[f], f >= 20 && f < 30 ? 0.0f : 1.0f) << c.name << " " << f;
  }
  // A discontinuity the server reported: placed by its heard time again.
  Mixer m(1, 1000, 0);
  auto one = ones(10, 1.0f);
  m.add(1, one.data(), 10, 0);
  m.replace(1);
  m.add(1, one.data(), 10, 100 * kMs);
  EXPECT_EQ(*m.reached(1), 110);
  auto block = m.take(110 * kMs);
  ASSERT_TRUE(block);
  EXPECT_FLOAT_EQ(block->samples[9], 1.0f);
  EXPECT_FLOAT_EQ(block->samples[50], 0.0f);
  EXPECT_FLOAT_EQ(block->samples[100], 1.0f);
}

TEST(Mixer, FollowsASourceWhoseClockRunsFastOrSlow) {
  // Ten minutes of 10 ms chunks from a device whose clock is off by `ppm`
  // against the host clock, each stamped with its true heard time, taken
  // 150 ms behind: nothing is lost and the taken heard times stay true.
  for (double ppm : {0.0, 300.0, -300.0, 900.0}) {
    Mixer m(1, 48000, 0);
    auto chunk = ones(480, 1.0f);
    auto trueNs = [ppm](int64_t frame) {
      return int64_t(double(frame) * 1e9 / 48000 / (1 + ppm * 1e-6));
    };
    int64_t frames = 0, taken = 0, lastGap = 0;
    double worstMs = 0;
    for (int k = 0; k < 60000; ++k) {
      m.add(1, chunk.data(), 480, trueNs(frames));
      frames += 480;
      while (auto block = m.take(trueNs(frames) - 150 * kMs)) {
        for (uint32_t f = 0; f < block->frames; ++f)
          if (block->samples[f] != 1.0f) lastGap = taken + f;
        worstMs = std::max(worstMs, std::abs(double(block->heardNs - trueNs(taken)) / kMs));
        taken += block->frames;
      }
    }
    EXPECT_EQ(lastGap, 0) << ppm << " ppm: a gap at frame " << lastGap;
    EXPECT_GT(taken, frames - 48000 / 2) << ppm;
    EXPECT_LT(worstMs, 2) << ppm << " ppm";
  }
}

TEST(Mixer, HandsOnSmoothTimesWhenASourcesHeardTimesJump) {
  // A source whose heard times jump 300 ms later after a second (its clock
  // estimate moved, nothing was lost): the blocks taken every 10 ms keep
  // their audio and their times move by at most kFollowPpm.
  Mixer m(1, 48000, 0);
  auto chunk = ones(480, 1.0f);
  int64_t lastEnd = -1, worstPpm = 0;
  for (int k = 0; k < 500; ++k) {
    int64_t trueNs = int64_t(k) * 10 * kMs;
    m.add(1, chunk.data(), 480, trueNs + (k >= 100 ? 300 * kMs : 0));
    while (auto block = m.take(trueNs - 150 * kMs)) {
      int64_t length = int64_t(block->frames) * 1'000'000'000 / 48000;
      if (lastEnd >= 0)
        worstPpm = std::max(worstPpm, std::abs(block->heardNs - lastEnd) * 1'000'000 / length);
      lastEnd = block->heardNs + length;
    }
  }
  // (A block may be a frame shorter than the host time that passed.)
  EXPECT_LE(double(worstPpm), Mixer::kFollowPpm * 1.05);
  EXPECT_EQ(*m.reached(1), 500 * 480);
}

TEST(Mixer, DropsLateFramesAndHonoursWindows) {
  Mixer m(2, 1000, 0);
  m.take(50 * kMs);  // frames before 50 are gone
  auto c = ones(100, 1.0f, 2);
  m.setUntil(1, 80);
  m.setFrom(2, 80);
  m.add(1, c.data(), 100, 0);  // only 50..80 survive
  m.add(2, c.data(), 100, 0);  // only 80..100 survive
  auto block = m.take(120 * kMs);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->frames, 70u);
  for (uint32_t f = 0; f < block->frames; ++f) {
    float expected = f < 50 ? 1.0f : 0.0f;  // positions 50..99 covered once
    ASSERT_FLOAT_EQ(block->samples[2 * f], expected) << f;
    ASSERT_FLOAT_EQ(block->samples[2 * f + 1], expected) << f;
  }
}

TEST(Mixer, KeepsOnlyABoundedStretchAhead) {
  Mixer m(1, 1000, 0);
  auto c = ones(10, 1.0f);
  m.add(1, c.data(), 10, int64_t(Mixer::kAheadSeconds * 1000 + 100) * kMs);
  // Taken in pieces of at most kAheadSeconds: all of it silent.
  int64_t frames = 0;
  while (auto block = m.take(int64_t(Mixer::kAheadSeconds * 1000 + 200) * kMs)) {
    frames += block->frames;
    for (float v : block->samples) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(frames, int64_t(Mixer::kAheadSeconds * 1000 + 200));
}

}  // namespace
}  // namespace tavlo
