#include "tests/support/tap_checks.h"

#include <chrono>
#include <thread>

#include "tests/support/player.h"
#include "tests/support/reference.h"
#include "tests/support/signal.h"

namespace tavlo::test {

using namespace std::chrono_literals;

namespace {

// Polls `done` until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& done, double seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

void expectTapTimesTones(TimedCapture& cap, const TapView& view, double toleranceMs) {
  EXPECT_TRUE(view.whole());
  // Recordings of the monitor show how far apart the tones reached the sink.
  Reference reference("speakers.monitor");
  PlayerSpec spec{"speakers", {{400, 300, 1000, 0.5}, {1400, 300, 1000, 0.5}}, 2000};
  auto player = spawnPlayer(spec, true);
  std::vector<int64_t> played = finishPlayer(player);
  ASSERT_EQ(played.size(), 2u);
  // Until the tap has delivered well past the second tone (which the
  // monitor's recording has then had as long to take in).
  EXPECT_TRUE(cap.reaches(played[1] + 600'000'000));
  view.close();
  auto ref = reference.onsetsMs(1000, 2, 600);
  ASSERT_TRUE(ref);

  std::vector<float> x = cap.samples();
  auto first = toneOnset(x, 48000, 1000, 0.1);
  ASSERT_TRUE(first);
  auto second = toneOnset(x, 48000, 1000, 0.1, *first + 48000 * 6 / 10);
  ASSERT_TRUE(second);
  EXPECT_NEAR(double(cap.timeOf(*first) - played[0]) / 1e6, 0, toleranceMs);
  EXPECT_NEAR(double(*second - *first) / 48, (*ref)[1] - (*ref)[0], 2);
  // Each block starts where the one before ended (its heard time follows
  // the sink's clock by at most 1000 ppm).
  EXPECT_LT(cap.worstStepPpm(), 1100);
}

void expectTapLeavesOutExcluded(TimedCapture& cap, std::atomic<int32_t>& excludedPid,
                                const TapView& view, double toleranceMs) {
  // A sibling-like player that is left out, and an unrelated one that is
  // kept, each with its own tone, overlapping in time.
  PlayerSpec left{"speakers", {{300, 1200, 440, 0.5}}, 1800};
  PlayerSpec kept{"speakers", {{600, 400, 1000, 0.5}}, 1400};
  auto excluded = spawnPlayer(left, false);
  ASSERT_GT(excluded.pid, 0);
  excludedPid = excluded.pid;
  // The left-out player plays first: the tap stops recording the whole sink.
  EXPECT_TRUE(eventually([&] { return !view.whole(); }));
  auto other = spawnPlayer(kept, true);
  ASSERT_GT(other.pid, 0);
  // Every other stream on the sink is followed, the left-out one is not.
  std::set<uint32_t> others;
  EXPECT_TRUE(eventually([&] {
    others = view.othersOnSink(excluded.pid);
    return !others.empty() && view.followed() == others;
  })) << "others "
      << others.size() << ", followed " << view.followed().size();
  EXPECT_FALSE(view.whole());
  std::vector<int64_t> keptAt = finishPlayer(other);
  std::vector<int64_t> leftAt = finishPlayer(excluded);
  // Both players are gone: back to the sink's own sound.
  EXPECT_TRUE(eventually([&] { return view.whole() && view.followed().empty(); }));
  if (!leftAt.empty()) {
    EXPECT_TRUE(cap.reaches(leftAt.back() + 1'400'000'000));
  }
  view.close();

  ASSERT_EQ(keptAt.size(), 1u);
  ASSERT_EQ(leftAt.size(), 1u);
  std::vector<float> x = cap.samples();
  auto onset = toneOnset(x, 48000, 1000, 0.1);
  ASSERT_TRUE(onset);
  EXPECT_NEAR(double(cap.timeOf(*onset) - keptAt[0]) / 1e6, 0, toleranceMs);
  // The left-out tone is absent everywhere, also where it played alone.
  double worst = 0;
  for (size_t i = 0; i + 4800 <= x.size(); i += 2400)
    worst = std::max(worst, toneLevel(x.data() + i, 4800, 48000, 440));
  EXPECT_LT(worst, 0.005);
  EXPECT_GT(toneLevel(x.data() + *onset + 2400, 4800, 48000, 1000), 0.3);
  EXPECT_FALSE(cap.ended);
}

}  // namespace tavlo::test
