// How well "them" keeps time over a long stretch: one player plays a short
// burst every 5 s on the speakers for five minutes (TAVLO_BENCH_SECONDS)
// while the helper records, and the speakers' monitor is recorded from
// outside in the same run (parec, and pw-record on PipeWire: the longer
// spacing of the two). Reports the worst error, against the 5 s the player
// put between its bursts, of the spacing in "them" (its pcm events and its
// file) and in that reference, and of "them" against the reference (-1 when
// a burst is missing). Goal: within 3 ms, as the reference.
//
//   source scripts/pulse-server.sh start      # or scripts/pipewire-server.sh
//   cmake --build build --target bench_them_spacing tavlo-audio && ./build/bench_them_spacing
//
// The backend is the program's own choice (TAVLO_AUDIO_BACKEND forces one).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/audio_fixtures.h"
#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/reference.h"
#include "tests/support/run.h"
#include "tests/support/signal.h"

namespace {

using namespace tavlo::test;

constexpr double kEveryMs = 5000;

// The spacing between consecutive onsets.
std::vector<double> spacings(const std::vector<double>& at) {
  std::vector<double> out;
  for (size_t k = 1; k < at.size(); ++k) out.push_back(at[k] - at[k - 1]);
  return out;
}

// The spacing between consecutive bursts, in ms.
std::vector<double> spacings(const std::vector<float>& x, double rate) {
  return spacings(burstOnsetsMs(x, rate, 1000, 1000));  // the next burst is 5 s later
}

// The worst distance of `got` from `want` (a spacing each, or -1 when the
// counts differ).
double worst(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return -1;
  double out = 0;
  for (size_t k = 0; k < got.size(); ++k) out = std::max(out, std::abs(got[k] - want[k]));
  return out;
}

void BurstEveryFiveSeconds(benchmark::State& state) {
  if (!pulseAvailable()) {
    state.SkipWithError("no sound server: source scripts/pulse-server.sh start");
    return;
  }
  double seconds = 300;
  if (const char* v = std::getenv("TAVLO_BENCH_SECONDS")) seconds = std::atof(v);
  for (auto _ : state) {
    TempDir dir;
    LiveHelper helper({TAVLO_AUDIO_BIN, "record", "--dir", dir.path()});
    bool flowing =
        helper.waitFor([](auto& evs) { return !pcmTimeline(evs, "them").samples.empty(); }, 10);
    if (!flowing) {
      state.SkipWithError("the helper did not record");
      return;
    }
    Reference reference("speakers.monitor");
    PlayerSpec spec{"speakers", {}, seconds * 1000 + 1500};
    // A deep buffer, so a busy machine does not make the player fall behind
    // (the servers' own period stays that of their keep-alive players).
    spec.latencyMs = 200;
    for (double t = 1000; t < seconds * 1000; t += kEveryMs)
      spec.tones.push_back({t, 100, 1000, 0.5});
    auto player = spawnPlayer(spec, true);
    finishPlayer(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    helper.send("stop");
    auto status = helper.wait(60);
    auto heard = reference.onsetsMs(1000, spec.tones.size(), 1000);
    if (!status || *status != 0) {
      state.SkipWithError("the helper did not end well");
      return;
    }
    auto pcm = spacings(pcmTimeline(helper.events(), "them").samples, 16000);
    auto file = decoded48(dir / "them.m4a");
    auto inFile = file ? spacings(*file, 48000) : std::vector<double>();
    auto ref = heard ? spacings(*heard) : std::vector<double>();
    std::vector<double> planned(spec.tones.size() - 1, kEveryMs);
    // Every spacing off by more than 1 ms, for the record.
    for (size_t k = 0; k < pcm.size() && k < ref.size(); ++k)
      if (std::abs(pcm[k] - kEveryMs) > 1 || std::abs(ref[k] - kEveryMs) > 1)
        std::fprintf(stderr, "spacing %zu: them %.2f ms, reference %.2f ms\n", k, pcm[k], ref[k]);
    state.counters["bursts"] = double(spec.tones.size());
    state.counters["them_pcm_worst_ms"] = worst(pcm, planned);
    state.counters["them_file_worst_ms"] = worst(inFile, planned);
    state.counters["reference_worst_ms"] = worst(ref, planned);
    // Where the player itself slipped, the reference shows it too: the
    // spacing in "them" against the reference's is what the helper adds.
    state.counters["them_pcm_vs_reference_worst_ms"] = worst(pcm, ref);
    state.counters["them_file_vs_reference_worst_ms"] = worst(inFile, ref);
  }
}
BENCHMARK(BurstEveryFiveSeconds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
