#include "track/drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tavlo {
namespace {

TEST(HeardFit, FindsTheRateAndTheHeardTimesOfALine) {
  struct Case {
    double ppm, jitterMs, seconds, rateTolerancePpm;
  } cases[] = {
      {0, 0, 30, 1e-6},
      {300, 0, 30, 1e-6},
      {-200, 0, 600, 1e-6},
      {3000, 0, 30, 1e-6},
      // Heard times that wander by a few ms: the fit over its minute-long
      // window still finds the rate within a few ppm.
      {500, 3, 300, 10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-c.jitterMs, c.jitterMs);
    HeardFit fit;
    const double ms = 100, start = 2000;
    double at = 0;
    for (; at < c.seconds * 1000; at += ms)
      fit.add(at, start + at / (1 + c.ppm * 1e-6) + jitter(rng), ms);
    EXPECT_NEAR((1 / fit.rate() - 1) * 1e6, c.ppm, c.rateTolerancePpm);
    EXPECT_NEAR(fit.heardAt(at), start + at / (1 + c.ppm * 1e-6), c.jitterMs + 1e-6);
  }
  HeardFit one;
  one.add(0, 500, 100);
  EXPECT_EQ(one.rate(), 1);
  EXPECT_EQ(one.heardAt(50), 550);
}

TEST(Drift, NextFactorPullsTowardTheRateWithinItsLimits) {
  const double slew100ms = Drift::kSlewPpmPerSecond * 1e-6 / 10;
  struct Case {
    const char* name;
    double factor, rate, errorMs, ms, expected;
  } cases[] = {
      {"at the rate, no error", 1.0003, 1.0003, 0, 100, 1.0003},
      {"ahead: fewer frames", 1, 1, 0.1, 100, 1 - 0.1 / Drift::kSettleMs},
      {"behind: more frames", 1, 1, -0.1, 100, 1 + 0.1 / Drift::kSettleMs},
      {"far off: one step up", 1, 1.01, 0, 100, 1 + slew100ms},
      {"far off: one step down", 1, 0.99, 0, 100, 1 - slew100ms},
      {"longer buffers, longer steps", 1, 0.99, 0, 1000, 1 - 10 * slew100ms},
      {"never past the limit", 1 + Drift::kMaxPpm * 1e-6, 1.01, 0, 100, 1 + Drift::kMaxPpm * 1e-6},
      {"back from past the limit", 1.0052, 1.01, 0, 100, 1.0052 - slew100ms},
  };
  for (auto& c : cases)
    EXPECT_NEAR(nextFactor(c.factor, c.rate, c.errorMs, c.ms), c.expected, 1e-12) << c.name;
}

// A source `ppm` fast (positive) or slow whose buffers of `ms` are heard at
// host times with `jitterMs` of noise, converted on two ideal paths that
// apply each factor exactly. Where each path is against the heard time.
struct Loop {
  double worstAfterMinuteMs = 0;  // either path, from the second minute on
  double lastErrorMs = 0;
  bool everEngaged = false;
  bool factorsStayedOne = true;
  double worstStep = 0;  // largest factor change between buffers
};

Loop simulate(double ppm, double jitterMs, double seconds, double ms = 100) {
  Drift drift;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> jitter(-jitterMs, jitterMs);
  std::array<double, 2> out = {0, 5000};  // each path on an origin of its own
  double nominal = 0;
  const double start = 1234;
  Loop run;
  double before = 1;
  for (; nominal < seconds * 1000; nominal += ms) {
    double heard = start + nominal / (1 + ppm * 1e-6);
    drift.hear(heard + jitter(rng), ms, out);
    for (int p = 0; p < 2; ++p) {
      double f = drift.factor(p);
      if (f != 1) run.factorsStayedOne = false;
      // Against the true heard time, not the noisy one.
      double error = (out[size_t(p)] - (p ? 5000 : 0)) - (heard - start);
      if (nominal > 60000)
        run.worstAfterMinuteMs = std::max(run.worstAfterMinuteMs, std::fabs(error));
      run.lastErrorMs = error;
      out[size_t(p)] += ms * f;
    }
    run.worstStep = std::max(run.worstStep, std::fabs(drift.factor(0) - before));
    before = drift.factor(0);
    run.everEngaged = run.everEngaged || drift.engaged();
  }
  return run;
}

TEST(Drift, KeepsEachPathOnItsHeardTime) {
  struct Case {
    double ppm, jitterMs, seconds, worstMs;
  } cases[] = {
      {300, 0, 7200, 1},  {-200, 0, 7200, 1}, {500, 2, 1800, 3},
      {-500, 2, 1800, 3}, {3000, 0, 1800, 1}, {50, 1, 3600, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    Loop run = simulate(c.ppm, c.jitterMs, c.seconds);
    EXPECT_TRUE(run.everEngaged);
    EXPECT_LT(run.worstAfterMinuteMs, c.worstMs + (std::fabs(c.ppm) > 1000 ? 60 : 0));
    EXPECT_LT(std::fabs(run.lastErrorMs), c.worstMs);
    EXPECT_LE(run.worstStep, Drift::kSlewPpmPerSecond * 1e-6 / 10 + 1e-15);
  }
}

TEST(Drift, WithoutMeasurableDriftTheFactorsStayExactlyOne) {
  for (double jitterMs : {0.0, 1.0}) {
    Loop run = simulate(0, jitterMs, 3600);
    EXPECT_FALSE(run.everEngaged) << jitterMs;
    EXPECT_TRUE(run.factorsStayedOne) << jitterMs;
  }
  // Nothing is used before the warm-up either, however fast the source.
  Drift drift;
  for (double t = 0; t < Drift::kWarmUpMs - 100; t += 100) drift.hear(t / 1.01, 100, {t, t});
  EXPECT_FALSE(drift.engaged());
  EXPECT_EQ(drift.factor(0), 1);
}

TEST(Drift, SpansBeginAtAnchoringAndAtJumpsAndKeepTheFactor) {
  Drift drift;
  std::array<double, 2> out = {0, 0};
  double heard = 0, nominal = 0;
  auto run = [&](double seconds) {
    for (double end = nominal + seconds * 1000; nominal < end; nominal += 100) {
      drift.hear(heard, 100, out);
      heard += 100 / (1 + 400e-6);
      for (int p = 0; p < 2; ++p) out[size_t(p)] += 100 * drift.factor(p);
    }
  };
  run(120);
  ASSERT_TRUE(drift.engaged());
  double reached = drift.factor(0);
  EXPECT_NEAR(reached, 1 / (1 + 400e-6), 20e-6);
  EXPECT_NEAR(drift.ppm(), 400, 5);
  // A jump of a second in the heard times (frames lost): a new span from
  // there, measured against where the path was then, not a pull of a second.
  heard += 1000;
  run(1);
  EXPECT_NEAR(drift.factor(0), reached, 20e-6);
  run(60);
  EXPECT_NEAR(drift.errorMs(0), 0, 1);
  EXPECT_NEAR(drift.factor(0), reached, 20e-6);
  // Anchoring again: the same.
  drift.restart();
  out[0] += 777;
  run(60);
  EXPECT_NEAR(drift.errorMs(0), 0, 1);
  EXPECT_NEAR(drift.factor(0), reached, 20e-6);
}

}  // namespace
}  // namespace tavlo
