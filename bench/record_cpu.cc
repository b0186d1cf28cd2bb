// CPU time of the shipped helper while it records two tracks from a real
// sound server: user + system time over a stretch of recording (60 s unless
// TAVLO_BENCH_SECONDS says otherwise), while tones play on the speakers and
// into the microphone. Goal: under 2% of one core.
//
//   source scripts/pulse-server.sh start
//   cmake --build build --target bench_record_cpu && ./build/bench_record_cpu
//
// The server pushes audio once per sink period, and each push costs the
// client a wakeup, so the figure depends on it; it is reported as
// sink_period_ms. The test server's players ask for 20 ms (a 5 ms period);
// TAVLO_PULSE_LATENCY_MS=85 for both commands gives about 21 ms, the
// quantum a PipeWire desktop usually runs at.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/run.h"

namespace {

using namespace tavlo::test;

// User + system CPU seconds of process `pid` so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the command: state is 3rd overall; utime and stime are
  // the 14th and 15th.
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The speakers sink's configured latency in ms as the server reports it
// (a null sink renders once per latency), or -1.
double sinkLatencyMs() {
  std::string out = pactl("list sinks");
  size_t name = out.find("Name: speakers");
  size_t at = name == std::string::npos ? name : out.find("configured ", name);
  if (at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + 11) / 1000.0;
}

void RecordTwoTracks(benchmark::State& state) {
  if (!pulseAvailable()) {
    state.SkipWithError("no sound server: source scripts/pulse-server.sh start");
    return;
  }
  double seconds = 60;
  if (const char* v = std::getenv("TAVLO_BENCH_SECONDS")) seconds = std::atof(v);
  const double warmup = 3;
  for (auto _ : state) {
    TempDir dir;
    LiveHelper helper({TAVLO_AUDIO_BIN, "record", "--dir", dir.path()});
    double total = (seconds + warmup + 2) * 1000;
    // Speech-like density: tones on both sides, switching every second.
    PlayerSpec spk{"speakers", {}, total}, mic{"micfeed", {}, total, 1};
    if (const char* v = std::getenv("TAVLO_PULSE_LATENCY_MS"))
      spk.latencyMs = mic.latencyMs = std::atof(v);
    for (double t = 0; t < total; t += 2000) {
      spk.tones.push_back({t, 900, 440.0 + (int(t) / 2000 % 5) * 110, 0.3});
      mic.tones.push_back({t + 1000, 900, 300.0 + (int(t) / 2000 % 4) * 90, 0.3});
    }
    auto a = spawnPlayer(spk, true);
    auto b = spawnPlayer(mic, true);
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    double period = sinkLatencyMs();
    double before = cpuSeconds(helper.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double after = cpuSeconds(helper.pid());
    helper.send("stop");
    auto status = helper.wait(60);
    finishPlayer(a);
    finishPlayer(b);
    if (!status || *status != 0) {
      state.SkipWithError("the helper did not end well");
      return;
    }
    size_t pcm = 0;
    for (auto& ev : helper.events()) pcm += ev.e.value("t", "") == "pcm";
    state.counters["cpu_percent_of_one_core"] = (after - before) / seconds * 100;
    state.counters["cpu_seconds"] = after - before;
    state.counters["pcm_events"] = double(pcm);
    state.counters["sink_period_ms"] = period;
  }
}
BENCHMARK(RecordTwoTracks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
