// Peak memory of finishing a track file, by the recording's length: each
// length is written in a child process of its own (speech-like 48 kHz
// audio, 5 s fragments, as a Track writes), and the child reports its peak
// RSS just before finish() and after it. Finishing copies the fragmented
// file into an ordinary one; its growth must not depend on the length.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/audio_file.h"
#include "platform/dispatch.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/scratch_dir.h"

namespace tavlo {
namespace {

double peakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

struct Peaks {
  double beforeFinish = 0, afterFinish = 0, finishSeconds = 0;
  int ok = 0;
};

// Writes `seconds` of audio to `path` and finishes it (in the child).
Peaks writeAndFinish(const std::filesystem::path& path, double seconds) {
  Peaks p;
  const double rate = 48000;
  auto block = test::speechLike(60, rate, 11);
  auto writer = AssetWriter::make(path);
  writer->setFragmentInterval(MediaTime{5, 1});
  auto input = AssetWriterInput::make(AudioSettings{});
  writer->add(input);
  if (!writer->startWriting()) return p;
  const size_t total = size_t(seconds * rate), step = 4800;
  PcmBuffer pcm(AudioFormat{rate, 1, false}, step);
  for (size_t at = 0; at < total; at += step) {
    for (size_t i = 0; i < step; ++i) pcm.channel(0)[i] = block[(at + i) % block.size()];
    pcm.setFrameLength(step);
    auto sb = SampleBuffer::make(pcm.format(), step, MediaTime{1, int32_t(rate)},
                                 MediaTime{int64_t(at), int32_t(rate)});
    sb->attach(pcm);
    while (!input->readyForMoreData()) usleep(1000);
    if (!input->append(*sb)) return p;
  }
  input->markFinished();
  p.beforeFinish = peakMegabytes();
  auto done = std::make_shared<Semaphore>();
  auto t0 = std::chrono::steady_clock::now();
  writer->finish([done] { done->signal(); });
  done->wait(600);
  p.finishSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.afterFinish = peakMegabytes();
  p.ok = writer->status() == WriterStatus::completed;
  return p;
}

void BM_FinishPeak(benchmark::State& state) {
  const double seconds = double(state.range(0));
  ScratchDir dir("bench");
  Peaks peaks;
  for (auto _ : state) {
    std::filesystem::remove(dir / "t.m4a");
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      Peaks p = writeAndFinish(dir / "t.m4a", seconds);
      ssize_t n = ::write(pipeFds[1], &p, sizeof p);
      ::_exit(n == ssize_t(sizeof p) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    ssize_t n = ::read(pipeFds[0], &peaks, sizeof peaks);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n != ssize_t(sizeof peaks) || !peaks.ok) state.SkipWithError("the file did not finish");
  }
  state.counters["peak_before_finish_MB"] = peaks.beforeFinish;
  state.counters["peak_after_finish_MB"] = peaks.afterFinish;
  state.counters["finish_growth_MB"] = peaks.afterFinish - peaks.beforeFinish;
  state.counters["finish_s"] = peaks.finishSeconds;
  std::printf(
      "%.0f s: peak RSS %.1f MB before finishing, %.1f MB after (+%.2f MB), finish %.2f s\n",
      seconds, peaks.beforeFinish, peaks.afterFinish, peaks.afterFinish - peaks.beforeFinish,
      peaks.finishSeconds);
}

BENCHMARK(BM_FinishPeak)->Arg(600)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tavlo

BENCHMARK_MAIN();
