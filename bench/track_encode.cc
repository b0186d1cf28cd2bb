// Encoding and decoding speed of track files: 10 minutes of speech-like
// 48 kHz audio written through a Track (HE-AAC on fdk-aac) with no heard
// times, with heard times on an exact clock and with heard times of a clock
// 300 ppm fast (the track then resamples to follow the host), the same audio
// encoded by FFmpeg's own AAC encoder at 16 kb/s, and our file decoded back:
// to 48 kHz as join and compact read it, and to 16 kHz by the `decode`
// command beside FFmpeg's own decode to 16 kHz. CPU times are the whole
// process's (the writer encodes on its own thread) or the child's.
//
//   cmake --build build --target bench_track_encode && build/bench_track_encode
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/audio_file.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "track/track.h"

namespace tavlo {
namespace {

constexpr double kSeconds = 600;
constexpr double kBlock = 60;  // the speech block, looped

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// CPU seconds (user + system) of `argv` run as a child with its output
// thrown away; negative when it failed.
double childCpu(const std::vector<std::string>& argv) {
  auto usage = test::measuredRun(argv);
  return usage.ok ? usage.cpu : -1;
}

struct Shared {
  ScratchDir dir{"bench"};
  std::vector<float> block = test::speechLike(kBlock, 48000, 11);
  std::filesystem::path ours = dir / "ours.m4a";
  double oursCpu = 0;
};

Shared& shared() {
  static Shared s;
  return s;
}

// How the buffers of BM_TrackWrite are timed: not at all (the track's path
// before it followed clocks), by the host clock exactly (no drift: nothing
// is resampled), or as from a device 300 ppm fast (both converters follow).
enum Timing { untimed, exact, fast300 };

// Writes the looped block through a Track in 10 ms buffers, as capture does.
void BM_TrackWrite(benchmark::State& state) {
  Shared& s = shared();
  const auto timing = Timing(state.range(0));
  static const char* names[] = {"no heard times", "heard times, no drift",
                                "heard times, 300 ppm fast"};
  static double cpuOf[3] = {0, 0, 0};
  Process process(executor(), {"bench"}, nullptr);
  double before = peakMegabytes();
  double cpu = 0;
  bool followed = false;
  for (auto _ : state) {
    std::filesystem::remove(s.ours);
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto track = Track::forFile(process, "me", s.ours);
    track->setStreaming(false);
    track->openWriter();
    const size_t step = 480;
    const size_t total = size_t(kSeconds * 48000);
    PcmBuffer buf(mono48, step);
    for (size_t at = 0; at < total; at += step) {
      size_t from = at % s.block.size();
      std::copy(s.block.begin() + long(from), s.block.begin() + long(from + step), buf.channel(0));
      buf.setFrameLength(step);
      std::optional<double> heard;
      if (timing == exact) heard = double(at) / 48.0;
      if (timing == fast300) heard = double(at) / 48.0 / (1 + 300e-6);
      track->append(buf, heard);
    }
    followed = track->drift().engaged();
    auto group = std::make_shared<Group>();
    track->finish(group);
    group->wait();
    if (!track->writerCompleted()) state.SkipWithError("the track did not complete");
    cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    state.SetIterationTime(cpu);
  }
  cpuOf[timing] = cpu;
  if (timing == untimed) s.oursCpu = cpu;
  state.counters["cpu_s"] = cpu;
  state.counters["x_realtime"] = kSeconds / cpu;
  state.counters["peak_MB"] = peakMegabytes();
  state.counters["peak_before_MB"] = before;
  state.counters["followed"] = followed;
  std::printf("track, %s: %.0f s of speech in %.2f CPU s (%.0fx real time), peak RSS %.1f MB",
              names[timing], kSeconds, cpu, kSeconds / cpu, peakMegabytes());
  if (timing != untimed && cpuOf[untimed] > 0)
    std::printf(", %+.1f%% CPU against no heard times", (cpu / cpuOf[untimed] - 1) * 100);
  std::printf("\n");
}

// The same audio through `ffmpeg -c:a aac -b:a 16k`.
void BM_FfmpegAac(benchmark::State& state) {
  Shared& s = shared();
  auto wav = s.dir / "in.wav";
  {
    // 16-bit WAV of the looped block.
    std::ofstream f(wav, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t frames = uint32_t(kSeconds * 48000), bytes = frames * 2;
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(1), u32(48000), u32(96000), u16(2), u16(16);
    f.write("data", 4);
    u32(bytes);
    std::vector<int16_t> pcm(s.block.size());
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(std::lrint(s.block[i] * 32767.0f));
    for (uint32_t at = 0; at < frames; at += uint32_t(pcm.size()))
      f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  }
  double ffmpegCpu = 0;
  for (auto _ : state) {
    double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    int status =
        test::runTool({"/usr/bin/ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", wav.string(),
                       "-c:a", "aac", "-b:a", "16k", (s.dir / "ffmpeg.m4a").string()});
    if (status != 0) state.SkipWithError("ffmpeg failed");
    ffmpegCpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    state.SetIterationTime(ffmpegCpu);
  }
  std::filesystem::remove(wav);
  state.counters["cpu_s"] = ffmpegCpu;
  state.counters["x_realtime"] = kSeconds / ffmpegCpu;
  if (s.oursCpu > 0) state.counters["ratio_vs_track"] = ffmpegCpu / s.oursCpu;
  auto probe = test::ffprobe(s.dir / "ffmpeg.m4a");
  std::printf(
      "ffmpeg aac 16k: %.2f CPU s (%.0fx real time, %.1f kb/s); track uses %.2fx less CPU\n",
      ffmpegCpu, kSeconds / ffmpegCpu, probe ? probe->bitRate / 1000 : 0.0,
      s.oursCpu > 0 ? ffmpegCpu / s.oursCpu : 0.0);
}

// Decodes our file back to 48 kHz mono, as join and compact do.
void BM_DecodeOurs(benchmark::State& state) {
  Shared& s = shared();
  double cpu = 0;
  size_t frames = 0;
  for (auto _ : state) {
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto asset = Asset::open(s.ours);
    auto reader = AssetReader::make(asset);
    if (!reader || !reader->addOutput(asset->audioTracks()[0], PcmSettings{}) ||
        !reader->startReading()) {
      state.SkipWithError("can't read our file");
      break;
    }
    frames = 0;
    while (auto b = reader->copyNextSampleBuffer()) frames += size_t(b->numSamples());
    cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    state.SetIterationTime(cpu);
  }
  state.counters["cpu_s"] = cpu;
  state.counters["x_realtime"] = kSeconds / cpu;
  state.counters["frames"] = double(frames);
  std::printf("decode: %zu frames in %.3f CPU s (%.0fx real time)\n", frames, cpu, kSeconds / cpu);
}

// `decode` to 16 kHz beside `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -` on
// our file, in turns, the least CPU of three runs each: ratio_vs_ffmpeg is
// FFmpeg's CPU over ours (1 or more: ours is at least as fast).
void BM_DecodeCommand(benchmark::State& state) {
  Shared& s = shared();
  double ours = 1e9, ffmpeg = 1e9;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      double a = childCpu({TAVLO_AUDIO_BIN, "decode", s.ours.string()});
      double b = childCpu({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", s.ours.string(),
                           "-ac", "1", "-ar", "16000", "-f", "f32le", "-"});
      if (a < 0 || b < 0) return state.SkipWithError("a decode failed");
      ours = std::min(ours, a);
      ffmpeg = std::min(ffmpeg, b);
    }
    state.SetIterationTime(ours);
  }
  state.counters["cpu_s"] = ours;
  state.counters["ffmpeg_cpu_s"] = ffmpeg;
  state.counters["ratio_vs_ffmpeg"] = ffmpeg / ours;
  std::printf("decode to 16 kHz: %.3f CPU s, ffmpeg %.3f CPU s: %.2fx FFmpeg's speed\n", ours,
              ffmpeg, ffmpeg / ours);
}

BENCHMARK(BM_TrackWrite)
    ->Arg(untimed)
    ->Arg(exact)
    ->Arg(fast300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegAac)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DecodeOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DecodeCommand)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tavlo

BENCHMARK_MAIN();
