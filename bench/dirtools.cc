// join and compact on a recording of two tracks in 4 parts, beside FFmpeg's
// own transcode of the same audio and beside the HE-AAC encoder alone.
//
//   cmake --build build --target bench_dirtools tavlo-audio && build/bench_dirtools
//
// Counters: *_x is seconds of recording per second of wall time (how many
// times real time), *_cpu CPU seconds of the child process (user + system),
// *_rss_mb its peak resident memory. compact_per_encode is compact's CPU over
// the encoder's alone on the same amount of audio (goal: at most 1.25).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tone_files.h"
#include "track/track.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

using Usage = test::ChildUsage;

double cpuOf(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Ten seconds of something like a voice: two tones under a slow swell, and
// a little noise.
std::vector<float> voiceLike() {
  std::vector<float> s(480000);
  uint32_t seed = 1;
  for (size_t i = 0; i < s.size(); i++) {
    double t = double(i) / 48000;
    seed = seed * 1664525 + 1013904223;
    double noise = double(seed >> 8) / double(1 << 24) - 0.5;
    double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
    s[i] =
        float(swell * (0.2 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1330 * t)) +
              0.02 * noise);
  }
  return s;
}

// Writes `seconds` of the signal through a Track; returns the process's CPU
// seconds spent, or -1 when the writer failed.
double encoded(const fs::path& file, double seconds, const std::vector<float>& signal) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto track = Track::forFile(testProcess(), "me", file);
  track->openWriter();
  auto buffer = PcmBuffer::make(mono48, 4800);
  int64_t total = int64_t(seconds * 48000);
  for (int64_t at = 0; at < total; at += 4800) {
    uint32_t n = uint32_t(std::min<int64_t>(4800, total - at));
    size_t from = size_t(at % int64_t(signal.size()));
    std::copy(signal.begin() + from, signal.begin() + from + n, buffer->channel(0));
    buffer->setFrameLength(n);
    // As join and compact write: waiting for the encoder, never dropping.
    track->waitUntilReady(120);
    track->write(*buffer);
  }
  auto group = std::make_shared<Group>();
  track->finish(group);
  group->wait();
  getrusage(RUSAGE_SELF, &after);
  if (!track->writerCompleted() || track->frames() != total) return -1;
  return cpuOf(after) - cpuOf(before);
}

void BM_Recording(benchmark::State& state) {
  const double seconds = double(state.range(0));
  const double partSeconds = seconds / 4 - 2;  // 2 s between parts
  auto signal = voiceLike();
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir("bench-recording");
    ScratchDir staging("bench-staging");
    ScratchDir source("bench-lc");
    double encodeCpu = encoded(dir / "part.m4a", partSeconds, signal);
    if (encodeCpu < 0) return state.SkipWithError("writer failed");
    for (int k = 0; k < 4; k++) {
      for (const char* track : {"me", "them"}) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely about "." + std::string.
        std::string name = track;
        if (k) name.append(".").append(std::to_string(k));
        name += ".m4a";
        fs::copy_file(dir / "part.m4a", dir / name);
      }
      if (k)
        writeText(dir / ("part." + std::to_string(k) + ".json"),
                  "{\"startMs\":" + std::to_string(int64_t(k * seconds / 4 * 1000)) + "}");
    }
    fs::remove(dir / "part.m4a");
    state.ResumeTiming();

    Usage join = test::measuredRun({TAVLO_AUDIO_BIN, "join", "--dir", dir.path().string()});
    if (!join.ok) return state.SkipWithError("join failed");

    // FFmpeg's transcode of the joined tracks; its AAC-LC output is not
    // compact, so it is also what compact works on.
    Usage ffmpeg;
    for (const char* name : {"me.m4a", "them.m4a"}) {
      Usage one =
          test::measuredRun({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir / name).string(),
                             "-c:a", "aac", "-b:a", "16k", (source / name).string()});
      if (!one.ok) return state.SkipWithError("ffmpeg failed");
      ffmpeg.wall += one.wall;
      ffmpeg.cpu += one.cpu;
      ffmpeg.rssMb = std::max(ffmpeg.rssMb, one.rssMb);
    }

    Usage compact = test::measuredRun({TAVLO_AUDIO_BIN, "compact", "--dir", source.path().string(),
                                       "--out", staging.path().string()});
    if (!compact.ok) return state.SkipWithError("compact failed");

    state.PauseTiming();
    // The encoder alone on as much audio as compact wrote (two tracks).
    double encoderCpu = encoded(staging / "alone.m4a", 2 * seconds, signal);
    state.ResumeTiming();

    state.counters["join_x"] = seconds / join.wall;
    state.counters["join_cpu"] = join.cpu;
    state.counters["join_rss_mb"] = join.rssMb;
    state.counters["ffmpeg_x"] = seconds / ffmpeg.wall;
    state.counters["ffmpeg_cpu"] = ffmpeg.cpu;
    state.counters["compact_x"] = seconds / compact.wall;
    state.counters["compact_cpu"] = compact.cpu;
    state.counters["compact_rss_mb"] = compact.rssMb;
    state.counters["encoder_cpu"] = encoderCpu;
    state.counters["compact_per_encode"] = compact.cpu / encoderCpu;
    state.counters["ffmpeg_per_compact"] = ffmpeg.cpu / compact.cpu;
  }
}
BENCHMARK(BM_Recording)
    ->Arg(600)
    ->Arg(3600)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavlo

BENCHMARK_MAIN();
