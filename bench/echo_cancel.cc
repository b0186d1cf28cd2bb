// CPU time of the echo canceller against the bare encoder of one track,
// offline and on one thread: 10 minutes of a far-end voice, its echo 120 ms
// late through a room and a near-end voice over part of it, fed in the
// buffers a sound server gives (20 ms of microphone, 40 ms of speakers).
// Reported beside it: the engine alone (WebRTC on aligned frames, no delay
// search) and the bare fdk-aac encoder turning the same microphone signal
// into HE-AAC as a track does. Goal: canceller_over_one_encoder at most 1.
//
//   cmake --build build --target bench_echo_cancel && build/bench_echo_cancel
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/process.h"
#include "bench/bare_encoder.h"
#include "platform/echo.h"
#include "tests/support/speech_fixture.h"
#include "track/echo.h"

namespace tavlo {
namespace {

constexpr int kRate = 48000;
constexpr double kSeconds = 600;
constexpr double kDelayMs = 120;

using bench::threadCpuSeconds;

struct Signals {
  std::vector<float> spk, mic;
};

// 20 s blocks, looped: the far end talks alone for 12 s, the near end
// alone for 4 s, then both for 4 s.
const Signals& signals() {
  static const Signals s = [] {
    const auto far = test::espeakVoice(
        "en-us",
        "Sarah will send the detailed report after lunch. Second, we need to talk about the "
        "release date for the mobile app. The design team has finished the new screens.");
    const auto room = test::espeakVoice(
        "en-us",
        "Sarah will send the detailed report after lunch. Second, we need to talk about the "
        "release date for the mobile app. The design team has finished the new screens.",
        true);
    const auto near = test::espeakVoice(
        "en-gb+f3",
        "Good morning everyone, and thank you for joining. I think the budget is fine.");
    Signals out;
    const size_t total = size_t(kSeconds * kRate), block = 20 * kRate;
    const size_t d = size_t(kDelayMs * kRate / 1000);
    out.spk.assign(total, 0);
    out.mic.assign(total, 0);
    for (size_t at = 0; at < total; at += block) {
      for (size_t i = 0; i < block && at + i < total; ++i) {
        const double t = double(i) / kRate;
        const bool farOn = t < 12 || t >= 16;
        if (farOn && i < far.size()) out.spk[at + i] = far[i];
        if (farOn && i < room.size() && at + i + d < total) out.mic[at + i + d] += room[i];
        if (t >= 12 && i - 12 * kRate < near.size()) out.mic[at + i] += near[i - 12 * kRate];
      }
    }
    return out;
  }();
  return s;
}

// The canceller as the recorder drives it.
void Canceller(benchmark::State& state) {
  const Signals& s = signals();
  for (auto _ : state) {
    size_t handed = 0;
    EchoCanceller canceller(EchoEngine::make(), [&](const PcmBuffer& b, std::optional<double>,
                                                    double) { handed += b.frameLength(); });
    const size_t micStep = 960, farStep = 1920;
    auto micBuf = PcmBuffer::make(mono48, micStep);
    auto farBuf = PcmBuffer::make(mono48, farStep);
    size_t farNext = 0;
    const double before = threadCpuSeconds();
    for (size_t i = 0; i + micStep <= s.mic.size(); i += micStep) {
      const double nowMs = double(i + micStep) / 48.0 + 5;
      while (farNext + farStep <= s.spk.size() && double(farNext + farStep) / 48.0 + 60 <= nowMs) {
        std::copy_n(s.spk.begin() + long(farNext), farStep, farBuf->channel(0));
        farBuf->setFrameLength(farStep);
        canceller.far(*farBuf, double(farNext) / 48.0, double(farNext + farStep) / 48.0 + 60);
        farNext += farStep;
      }
      std::copy_n(s.mic.begin() + long(i), micStep, micBuf->channel(0));
      micBuf->setFrameLength(micStep);
      canceller.near(*micBuf, double(i) / 48.0, nowMs);
    }
    canceller.flush();
    const double spent = threadCpuSeconds() - before;
    state.counters["cpu_seconds"] = spent;
    state.counters["per_30s"] = spent * 30 / kSeconds;
    state.counters["processed_share"] =
        double(canceller.processedFrames()) /
        double(canceller.processedFrames() + canceller.passedFrames());
    benchmark::DoNotOptimize(handed);
  }
}

// The engine alone, its reference already aligned.
void EngineAlone(benchmark::State& state) {
  const Signals& s = signals();
  for (auto _ : state) {
    auto engine = EchoEngine::make();
    std::vector<float> ref(kEchoFrame), out(kEchoFrame);
    const size_t shift = size_t((kDelayMs - kEchoReachMs) * kRate / 1000);
    const double before = threadCpuSeconds();
    for (size_t i = 0; i + kEchoFrame <= s.mic.size(); i += kEchoFrame) {
      for (int j = 0; j < kEchoFrame; ++j)
        ref[size_t(j)] = i + size_t(j) >= shift ? s.spk[i + size_t(j) - shift] : 0.0f;
      engine->far(ref.data());
      engine->process(s.mic.data() + i, out.data());
    }
    const double spent = threadCpuSeconds() - before;
    state.counters["cpu_seconds"] = spent;
    state.counters["per_30s"] = spent * 30 / kSeconds;
  }
}

// The bare encoder for one track: the microphone signal as 16-bit samples
// into HE-AAC at 16 kb/s, as the tracks are written.
void OneTrackEncoder(benchmark::State& state) {
  const Signals& s = signals();
  for (auto _ : state) {
    const double spent =
        bench::bareEncoderSeconds(int64_t(s.mic.size()), [&](int64_t at, int16_t* pcm, int n) {
          for (int i = 0; i < n; ++i)
            pcm[i] = int16_t(std::clamp(s.mic[size_t(at + i)], -1.0f, 1.0f) * 32767);
        });
    if (spent < 0) {
      state.SkipWithError("no encoder");
      return;
    }
    state.counters["cpu_seconds"] = spent;
    state.counters["per_30s"] = spent * 30 / kSeconds;
  }
}

BENCHMARK(OneTrackEncoder)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(EngineAlone)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Canceller)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tavlo

BENCHMARK_MAIN();
