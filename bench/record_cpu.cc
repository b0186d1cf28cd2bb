// CPU time of the shipped helper while it records two tracks from a real
// sound server, against its floor measured in the same run: two `parec`
// receiving the same two streams (the microphone and the speakers' monitor)
// over the same stretch, plus the bare fdk-aac encoder turning that much
// audio of both tracks into HE-AAC. Tones play on the speakers and into the
// microphone meanwhile. 30 s a window unless TAVLO_BENCH_SECONDS says
// otherwise; three runs, with their median.
// over_floor (goal: at most 1.25 on PulseAudio) has the helper and the
// parec side by side. whole_machine_over_floor counts what the machine
// pays (goal: at most 1.15): the helper recording alone plus the sound
// server's processes (pulseaudio; pipewire, wireplumber, pipewire-pulse)
// over the same window, against the parec alone plus the server in a
// window of their own plus the encoder. Where PipeWire runs, the same two
// streams are also received by two `pw-record` (native clients, which pay
// for every graph cycle themselves where parec's cycles are paid by
// pipewire-pulse), reported beside the floor as native_clients_seconds, and
// the helper against that floor (pw-record plus the encoder) as
// over_native_floor.
//
//   source scripts/pulse-server.sh start      # or scripts/pipewire-server.sh
//   cmake --build build --target bench_record_cpu tavlo-audio && ./build/bench_record_cpu
//
// With TAVLO_BENCH_ECHO=1 a second helper records the same two streams with
// --echo-cancel over the same stretch (off by default: it loads the machine
// the other figures are measured on): echo_over_plain is its CPU against the first's, and
// echo_extra_over_one_encoder what the canceller added against the bare
// encoder for one track (goal: at most 1).
//
// TAVLO_BENCH_PROGRAM names another build of the program to measure (an
// earlier revision, say), with this bench's floor and windows.
//
// The backend is the program's own choice (TAVLO_AUDIO_BACKEND forces one).
// The server pushes audio once per sink period, and each push costs a
// wakeup, so the figure depends on it; it is reported as sink_period_ms.
// The test servers' players ask for 20 ms (a 5 ms period);
// TAVLO_PULSE_LATENCY_MS=85 for both commands gives about 21 ms, the
// quantum a PipeWire desktop usually runs at.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_encoder.h"
#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/reference.h"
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

// The CPU seconds the bare encoder takes for `seconds` of one track, of
// tones like the players'.
double encoderSeconds(double seconds) {
  const int64_t total = int64_t(seconds * 48000);
  return tavlo::bench::bareEncoderSeconds(
      (total + 2047) / 2048 * 2048, [](int64_t at, int16_t* pcm, int n) {
        for (int i = 0; i < n; ++i) {
          double t = double(at + i) / 48000;
          double hz = 300 + 90 * (int64_t(t) % 4);
          pcm[i] = int16_t(int64_t(t) % 2 ? 9000 * std::sin(2 * M_PI * hz * t) : 0);
        }
      });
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

// The sound server's own processes (pulseaudio; pipewire, wireplumber and
// pipewire-pulse): those named so whose HOME is the home of the test server
// that PULSE_SERVER points into (scripts/*-server.sh give each server
// "<root>/home" and a socket under "<root>/runtime/").
std::vector<pid_t> serverPids() {
  const char* env = std::getenv("PULSE_SERVER");
  std::string socket = env ? env : "";
  size_t runtime = socket.find("/runtime/");
  if (socket.rfind("unix:", 0) != 0 || runtime == std::string::npos) return {};
  const std::string home = "HOME=" + socket.substr(5, runtime - 5) + "/home";
  std::vector<pid_t> pids;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != "pulseaudio" && comm != "pipewire" && comm != "wireplumber" &&
        comm != "pipewire-pulse")
      continue;
    std::ifstream envFile(entry.path() / "environ");
    std::string var;
    while (std::getline(envFile, var, '\0')) {
      if (var == home) {
        pids.push_back(pid_t(std::stol(name)));
        break;
      }
    }
  }
  return pids;
}

double cpuSeconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += std::max(0.0, cpuSeconds(p));
  return sum;
}

void sleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Three windows of `seconds` each, with tones playing throughout:
//  1. the helper recording alone: its CPU and the server's;
//  2. the helper with the floor's receivers (two parec, and two pw-record
//     on PipeWire) beside it: the ratios measured side by side;
//  3. the parec alone: theirs and the server's.
// whole_machine_over_floor is (helper + server in 1) over (parec + server
// in 3 + the bare encoder): what the machine pays for the helper against
// the plainest route to the same two files.
void RecordTwoTracks(benchmark::State& state) {
  if (!pulseAvailable()) {
    state.SkipWithError("no sound server: source scripts/pulse-server.sh start");
    return;
  }
  double seconds = 30;
  if (const char* v = std::getenv("TAVLO_BENCH_SECONDS")) seconds = std::atof(v);
  const double warmup = 3;
  const std::vector<pid_t> server = serverPids();
  if (server.empty()) {
    state.SkipWithError("the sound server's processes were not found");
    return;
  }
  const char* program = std::getenv("TAVLO_BENCH_PROGRAM");
  if (!program) program = TAVLO_AUDIO_BIN;
  for (auto _ : state) {
    TempDir dir;
    double total = (3 * seconds + 3 * warmup + 4) * 1000;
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
    LiveHelper helper({program, "record", "--dir", dir / "plain"});
    std::unique_ptr<LiveHelper> echo;
    if (std::getenv("TAVLO_BENCH_ECHO"))
      echo = std::make_unique<LiveHelper>(
          std::vector<std::string>{program, "record", "--dir", dir / "echo", "--echo-cancel"});

    // 1. The helper alone.
    sleepSeconds(warmup);
    double period = sinkLatencyMs();
    double helper1 = cpuSeconds(helper.pid()), server1 = cpuSeconds(server);
    sleepSeconds(seconds);
    helper1 = cpuSeconds(helper.pid()) - helper1;
    server1 = cpuSeconds(server) - server1;

    // 2. Side by side with the floor's receivers.
    auto micRef = std::make_unique<Parec>("mic");
    auto spkRef = std::make_unique<Parec>("speakers.monitor");
    std::unique_ptr<PwRecord> micNative, spkNative;
    if (serverIsPipeWire()) {
      micNative = std::make_unique<PwRecord>("mic", 1);
      spkNative = std::make_unique<PwRecord>("speakers.monitor", 2);
    }
    sleepSeconds(warmup);
    auto parecCpu = [&] { return cpuSeconds(micRef->pid()) + cpuSeconds(spkRef->pid()); };
    double before = cpuSeconds(helper.pid());
    double echoBefore = echo ? cpuSeconds(echo->pid()) : 0;
    double parecBefore = parecCpu();
    double nativeBefore =
        micNative ? cpuSeconds(micNative->pid()) + cpuSeconds(spkNative->pid()) : 0;
    sleepSeconds(seconds);
    double after = cpuSeconds(helper.pid());
    double echoAfter = echo ? cpuSeconds(echo->pid()) : 0;
    double parecAfter = parecCpu();
    double nativeAfter =
        micNative ? cpuSeconds(micNative->pid()) + cpuSeconds(spkNative->pid()) : 0;
    if (micNative) micNative->stop(), spkNative->stop();
    helper.send("stop");
    if (echo) echo->send("stop");
    auto status = helper.wait(60);
    auto echoStatus = echo ? echo->wait(60) : std::optional<int>(0);

    // 3. The parec alone.
    sleepSeconds(warmup);
    double parec3 = parecCpu(), server3 = cpuSeconds(server);
    sleepSeconds(seconds);
    parec3 = parecCpu() - parec3;
    server3 = cpuSeconds(server) - server3;
    micRef->stop();
    spkRef->stop();
    finishPlayer(a);
    finishPlayer(b);
    if (!status || *status != 0 || !echoStatus || *echoStatus != 0) {
      state.SkipWithError("the helper did not end well");
      return;
    }
    // The floor's encoding half, for both tracks, measured after the
    // recording so it does not compete with it.
    double encoder = 2 * encoderSeconds(seconds);
    double floor = (parecAfter - parecBefore) + encoder;
    size_t pcm = 0;
    for (auto& ev : helper.events()) pcm += ev.e.value("t", "") == "pcm";
    state.counters["cpu_percent_of_one_core"] = (after - before) / seconds * 100;
    state.counters["cpu_seconds"] = after - before;
    state.counters["floor_parec_seconds"] = parecAfter - parecBefore;
    state.counters["floor_encoder_seconds"] = encoder;
    state.counters["floor_percent_of_one_core"] = floor / seconds * 100;
    state.counters["over_floor"] = floor > 0 ? (after - before) / floor : 0;
    if (micNative) {
      double native = nativeAfter - nativeBefore;
      state.counters["native_clients_seconds"] = native;
      state.counters["over_native_floor"] = (after - before) / (native + encoder);
    }
    state.counters["alone_seconds"] = helper1;
    state.counters["alone_server_seconds"] = server1;
    state.counters["parec_alone_seconds"] = parec3;
    state.counters["parec_server_seconds"] = server3;
    const double machineFloor = parec3 + server3 + encoder;
    state.counters["whole_machine_over_floor"] =
        machineFloor > 0 ? (helper1 + server1) / machineFloor : 0;
    state.counters["pcm_events"] = double(pcm);
    if (echo) {
      const double plain = after - before, withEcho = echoAfter - echoBefore;
      state.counters["echo_cpu_seconds"] = withEcho;
      state.counters["echo_over_plain"] = plain > 0 ? withEcho / plain : 0;
      state.counters["one_track_encoder_seconds"] = encoder / 2;
      state.counters["echo_extra_over_one_encoder"] =
          encoder > 0 ? (withEcho - plain) / (encoder / 2) : 0;
    }
    state.counters["sink_period_ms"] = period;
  }
}
BENCHMARK(RecordTwoTracks)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
