// The on-device transcriber (pocketsphinx) on 48 s of a meeting said by
// flite's voice "slt": CPU seconds per second of audio for one track and for
// two at once, peak memory, how long `feed` takes while the recogniser is
// busy, and the word error rate and word start error against the script.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "platform/sphinx/speech_sphinx.h"
#include "speech/live_speech.h"
#include "tests/support/speech_fixture.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

const test::Speech& meeting() {
  static test::Speech* speech = [] {
    std::ifstream in(std::string(TAVLO_SOURCE_DIR) + "/bench/meeting.txt");
    std::stringstream script;
    script << in.rdbuf();
    fs::path wav = fs::temp_directory_path() / ("tavlo-bench-meeting-" + std::to_string(getpid()));
    auto said = test::fliteSpeech(script.str(), wav.string() + ".wav");
    if (!said) {
      std::fprintf(stderr, "flite did not say the script\n");
      std::exit(1);
    }
    fs::remove(said->wav);
    return new test::Speech(*said);
  }();
  return *speech;
}

double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double peakMB() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024;
}

struct Run {
  std::vector<TranscriptResult> finals;
  double maxFeedUs = 0;
};

// Feeds the whole meeting through LiveSpeech-sized 100 ms buffers, as fast
// as they can be given, then waits for every result.
Run transcribe(SpeechFramework& framework) {
  const auto& samples = meeting().samples;
  auto module = framework.transcriber(localeOf("en-US"));
  auto analyzer = framework.analyzer(module);
  auto input = std::make_shared<InputStream>();
  std::string error;
  if (!analyzer->start(input, error)) {
    std::fprintf(stderr, "no start: %s\n", error.c_str());
    std::exit(1);
  }
  Run run;
  for (size_t i = 0; i < samples.size(); i += 1600) {
    uint32_t n = uint32_t(std::min<size_t>(1600, samples.size() - i));
    auto buffer = std::make_shared<PcmBuffer>(AudioFormat{16000, 1, false}, n);
    std::copy_n(samples.begin() + i, n, buffer->channel(0));
    buffer->setFrameLength(n);
    input->yield({buffer, MediaTime{int64_t(i), 16000}});
  }
  input->finish();
  analyzer->finalizeThroughEndOfInput();
  for (;;) {
    auto next = module->results->next();
    if (!next.result) break;
    if (next.result->isFinal) run.finals.push_back(*next.result);
  }
  return run;
}

void report(benchmark::State& state, const Run& run) {
  const auto& said = meeting();
  std::vector<std::string> truth, heard;
  std::vector<double> starts;
  for (const auto& w : said.words) truth.push_back(w.text);
  for (const auto& r : run.finals)
    for (const auto& w : r.runs) {
      heard.push_back(test::wordsOf(w.text).at(0));
      starts.push_back(w.range->start.seconds() * 1000);
    }
  std::vector<double> errors;
  for (auto [i, j] : test::matchedWords(truth, heard))
    errors.push_back(std::fabs(starts[j] - said.words[i].startMs));
  std::sort(errors.begin(), errors.end());
  state.counters["wer_pct"] = test::wordErrorRate(truth, heard) * 100;
  if (!errors.empty()) {
    state.counters["start_err_median_ms"] = errors[errors.size() / 2];
    state.counters["start_err_p90_ms"] = errors[errors.size() * 9 / 10];
  }
}

double audioSeconds() {
  return double(meeting().samples.size()) / 16000;
}

// One track. Arg: 1 for the single-pass search.
void BM_OneTrack(benchmark::State& state) {
  SphinxOptions options;
  options.fast = state.range(0) == 1;
  auto framework = sphinxFramework(kSphinxModels, options);
  audioSeconds();
  for (auto _ : state) {
    double cpu = cpuSeconds();
    auto wall = std::chrono::steady_clock::now();
    Run run = transcribe(*framework);
    double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    state.counters["rtf_cpu"] = (cpuSeconds() - cpu) / audioSeconds();
    state.counters["rtf_wall"] = wallS / audioSeconds();
    report(state, run);
  }
  state.counters["audio_s"] = audioSeconds();
  state.counters["peak_rss_mb"] = peakMB();
}
BENCHMARK(BM_OneTrack)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// "me" and "them" at once, as a recording with speech runs them.
void BM_TwoTracks(benchmark::State& state) {
  auto framework = sphinxFramework(kSphinxModels);
  audioSeconds();
  for (auto _ : state) {
    double cpu = cpuSeconds();
    Run a, b;
    std::thread other([&] { b = transcribe(*framework); });
    a = transcribe(*framework);
    other.join();
    state.counters["rtf_cpu_per_track"] = (cpuSeconds() - cpu) / audioSeconds() / 2;
    report(state, a);
  }
  state.counters["peak_rss_mb"] = peakMB();
}
BENCHMARK(BM_TwoTracks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// LiveSpeech::feed while its recogniser works through a backlog: the whole
// meeting is fed at once, 100 ms per call, and each call is timed.
void BM_FeedWhileBusy(benchmark::State& state) {
  Process& process = testProcess();
  auto framework = sphinxFramework(kSphinxModels);
  const auto& samples = meeting().samples;
  // The results go out as events; keep them off the report.
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  for (auto _ : state) {
    auto speech = std::make_shared<LiveSpeech>(process, "me", localeOf("en-US"), framework.get());
    if (!speech->start()) state.SkipWithError("no start");
    std::vector<double> us;
    PcmBuffer buffer(AudioFormat{16000, 1, false}, 1600);
    for (size_t i = 0; i + 1600 <= samples.size(); i += 1600) {
      std::copy_n(samples.begin() + i, 1600, buffer.channel(0));
      buffer.setFrameLength(1600);
      auto t0 = std::chrono::steady_clock::now();
      speech->feed(buffer, double(i) / 16);
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    auto t0 = std::chrono::steady_clock::now();
    speech->finish();
    state.counters["drain_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::sort(us.begin(), us.end());
    state.counters["feed_median_us"] = us[us.size() / 2];
    state.counters["feed_max_us"] = us.back();
  }
  process.outQ->sync([] {});
  dup2(saved, 1);
  close(saved);
}
BENCHMARK(BM_FeedWhileBusy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Loading the model: what `start` costs before the first buffer.
void BM_Start(benchmark::State& state) {
  auto framework = sphinxFramework(kSphinxModels);
  for (auto _ : state) {
    auto analyzer = framework->analyzer(framework->transcriber(localeOf("en-US")));
    auto input = std::make_shared<InputStream>();
    std::string error;
    if (!analyzer->start(input, error)) state.SkipWithError(error.c_str());
    input->finish();
    analyzer->finalizeThroughEndOfInput();
  }
}
BENCHMARK(BM_Start)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavlo

BENCHMARK_MAIN();
