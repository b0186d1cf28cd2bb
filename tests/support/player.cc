/*
 * Plays tone signals through a PulseAudio threaded mainloop, either in this process (playHere) or
 * in a copy of this test binary that the TAVLO_PLAYER variable turns into a player during static
 * initialization. spawnPlayer encodes the spec into that variable and reads back the player's pid;
 * finishPlayer collects its heard lines and reaps the child. Parec records a source with the parec
 * tool into a temporary file. The pactl helpers run the pactl command to check for a server and to
 * unload modules.
 */
#include "tests/support/player.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tavlo::test {
namespace {

// Monotonic ns, the clock the heard times are reported on.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Wakes the thread blocked in pa_threaded_mainloop_wait; each callback below does only this, and
// the waiting loops recheck the state themselves.
void signalLoop(pa_threaded_mainloop* loop) {
  pa_threaded_mainloop_signal(loop, 0);
}

void contextState(pa_context*, void* loop) {
  signalLoop(static_cast<pa_threaded_mainloop*>(loop));
}
void streamState(pa_stream*, void* loop) {
  signalLoop(static_cast<pa_threaded_mainloop*>(loop));
}
void streamWrite(pa_stream*, size_t, void* loop) {
  signalLoop(static_cast<pa_threaded_mainloop*>(loop));
}
// Lives on playHere's stack during the drain; done is set from the mainloop thread and read with
// the loop lock held.
struct Drain {
  pa_threaded_mainloop* loop;
  bool done = false;
};
void drained(pa_stream*, int, void* data) {
  auto* d = static_cast<Drain*>(data);
  d->done = true;
  signalLoop(d->loop);
}

std::vector<float> signalOf(const PlayerSpec& spec) {
  // Frames from ms: totalMs 1000 at 48000 Hz gives 48000 frames, and with 2 channels 96000
  // interleaved floats.
  size_t frames = size_t(spec.totalMs * spec.rate / 1000.0);
  std::vector<float> out(frames * spec.channels, 0.0f);
  for (const Tone& t : spec.tones) {
    size_t from = size_t(t.atMs * spec.rate / 1000.0);
    // A tone that runs past totalMs is cut at the end; each tone's phase starts at zero at its own
    // first frame.
    size_t to = std::min(frames, from + size_t(t.lengthMs * spec.rate / 1000.0));
    for (size_t f = from; f < to; ++f) {
      float v = float(t.amplitude * std::sin(2 * M_PI * t.hz * double(f - from) / spec.rate));
      // Overlapping tones are summed into the same frames, alike on every channel.
      for (uint32_t c = 0; c < spec.channels; ++c) out[f * spec.channels + c] += v;
    }
  }
  return out;
}

std::string encoded(const PlayerSpec& spec) {
  std::ostringstream o;
  // Fields are joined by '|' and each tone's four values by ','; decoded reads them back in the
  // same order.
  o << spec.sink << '|' << spec.channels << '|' << spec.rate << '|' << spec.totalMs << '|'
    << spec.latencyMs;
  for (const Tone& t : spec.tones)
    o << '|' << t.atMs << ',' << t.lengthMs << ',' << t.hz << ',' << t.amplitude;
  return o.str();
}

PlayerSpec decoded(const std::string& text) {
  PlayerSpec spec;
  std::istringstream in(text);
  std::string part;
  std::getline(in, spec.sink, '|');
  std::getline(in, part, '|');
  // stoul and stod throw on a field that is not a number.
  spec.channels = uint32_t(std::stoul(part));
  std::getline(in, part, '|');
  spec.rate = std::stod(part);
  std::getline(in, part, '|');
  spec.totalMs = std::stod(part);
  std::getline(in, part, '|');
  spec.latencyMs = std::stod(part);
  while (std::getline(in, part, '|')) {
    Tone t;
    char sep;
    std::istringstream f(part);
    f >> t.atMs >> sep >> t.lengthMs >> sep >> t.hz >> sep >> t.amplitude;
    spec.tones.push_back(t);
  }
  return spec;
}

// The player mode of a test binary started by spawnPlayer.
const bool kPlayerMode = [] {
  // Runs during static initialization of this test binary: with TAVLO_PLAYER set, the process
  // plays and exits before main runs.
  const char* spec = std::getenv("TAVLO_PLAYER");
  if (!spec) return false;
  // Unset so it is not inherited by anything this process starts.
  unsetenv("TAVLO_PLAYER");
  // spawnPlayer reads this first line to get the player's own pid, which differs from the child
  // pid when a shell sits between them.
  std::printf("pid %d\n", int(getpid()));
  std::fflush(stdout);
  auto heard = playHere(decoded(spec));
  for (size_t i = 0; i < heard.size(); ++i)
    std::printf("heard %zu %lld\n", i, static_cast<long long>(heard[i]));
  std::fflush(stdout);
  // Exit status 1 when heard is empty: no server answered, or the spec had no tones.
  _exit(heard.empty() ? 1 : 0);
}();

}  // namespace

std::vector<int64_t> playHere(const PlayerSpec& spec) {
  std::vector<int64_t> heard;
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "tavlo test player");
  pa_context_set_state_callback(ctx, &contextState, loop);
  pa_stream* s = nullptr;
  // The loop lock is held for the whole function; pa_threaded_mainloop_wait releases it while
  // waiting, which lets the callbacks run.
  pa_threaded_mainloop_lock(loop);
  pa_threaded_mainloop_start(loop);
  bool ok = pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  // Waits for READY and gives up once the context reaches a failed or terminated state.
  while (ok && pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) ok = false;
    if (ok) pa_threaded_mainloop_wait(loop);
  }
  // Interleaved float32 little-endian, the layout signalOf builds.
  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(spec.rate), uint8_t(spec.channels)};
  if (ok) {
    s = pa_stream_new(ctx, "tone", &ss, nullptr);
    pa_stream_set_state_callback(s, &streamState, loop);
    pa_stream_set_write_callback(s, &streamWrite, loop);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    // The target buffer is latencyMs and the refill request a quarter of it: latencyMs 20 at 48000
    // Hz stereo gives 960 frames (7680 bytes) and a minreq of 1920 bytes; the fields set to -1 are
    // left to the server.
    attr.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(spec.latencyMs * 1000), &ss));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(pa_usec_to_bytes(pa_usec_t(spec.latencyMs * 250), &ss));
    attr.fragsize = uint32_t(-1);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                   PA_STREAM_AUTO_TIMING_UPDATE);
    ok = pa_stream_connect_playback(s, spec.sink.c_str(), &attr, flags, nullptr, nullptr) >= 0;
    while (ok && pa_stream_get_state(s) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) ok = false;
      if (ok) pa_threaded_mainloop_wait(loop);
    }
  }
  if (ok) {
    std::vector<float> samples = signalOf(spec);
    size_t frames = samples.size() / spec.channels;
    std::vector<size_t> starts;
    // First frame of each tone, rounded as in signalOf, to find the write that carries it.
    for (const Tone& t : spec.tones) starts.push_back(size_t(t.atMs * spec.rate / 1000.0));
    // A tone whose start is never written, or is written while the latency is unknown, stays at 0.
    heard.assign(spec.tones.size(), 0);
    size_t written = 0;
    while (written < frames && PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      size_t room = pa_stream_writable_size(s) / (sizeof(float) * spec.channels);
      if (room == 0) {
        // No room: sleeps until the write callback signals.
        pa_threaded_mainloop_wait(loop);
        continue;
      }
      size_t n = std::min(room, frames - written);
      // Data written now is heard after the stream's latency.
      pa_usec_t lat = 0;
      int neg = 0;
      bool timed = pa_stream_get_latency(s, &lat, &neg) == 0;
      // The moment the first frame of this write is heard: now plus the stream latency, or minus
      // it when the latency is reported negative.
      int64_t at = nowNs() + (neg ? -1 : 1) * int64_t(lat) * 1000;
      // A tone starting inside this chunk is heard its frame offset later: start frame 4800 in a
      // chunk from frame 4700 at 48000 Hz adds 100 / 48000 s, about 2.08 ms.
      for (size_t i = 0; i < starts.size(); ++i) {
        if (timed && starts[i] >= written && starts[i] < written + n)
          heard[i] = at + int64_t(double(starts[i] - written) * 1e9 / spec.rate);
      }
      pa_stream_write(s, samples.data() + written * spec.channels,
                      n * sizeof(float) * spec.channels, nullptr, 0, PA_SEEK_RELATIVE);
      written += n;
    }
    Drain drain{loop};
    // Waits until everything written has played, so the function does not return before the last
    // tone is heard.
    if (pa_operation* op = pa_stream_drain(s, &drained, &drain)) {
      while (!drain.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop);
      pa_operation_unref(op);
    }
  }
  if (s) {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  // Unlocked before stopping, because pa_threaded_mainloop_stop must not be called with the lock
  // held.
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  return heard;
}

PlayerProcess spawnPlayer(const PlayerSpec& spec, bool unrelated) {
  PlayerProcess p;
  int fds[2];
  if (pipe(fds) != 0) return p;
  std::string self = "/proc/self/exe";
  char exe[4096];
  // The path of this binary, so the child is this same test program and its static initializer
  // does the playing.
  ssize_t n = readlink(self.c_str(), exe, sizeof(exe) - 1);
  if (n <= 0) return p;
  exe[n] = 0;
  // The child's environment is made before fork: other threads run.
  std::vector<std::string> vars{"TAVLO_PLAYER=" + encoded(spec)};
  // The new TAVLO_PLAYER goes first and any inherited one is left out, so the child sees exactly
  // one.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TAVLO_PLAYER=", 13) != 0) vars.push_back(*e);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // With unrelated, sh runs the binary ($0) in the background and waits for it, so the player's
  // parent is the shell and this process is its grandparent.
  const char* sh = "\"$0\" --gtest_list_tests & wait";
  const char* shArgs[] = {"sh", "-c", sh, exe, nullptr};
  const char* directArgs[] = {exe, "--gtest_list_tests", nullptr};
  pid_t child = fork();
  if (child == 0) {
    // Only standard output is piped; the player's report comes back on it.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (unrelated)
      execve("/bin/sh", const_cast<char**>(shArgs), envp.data());
    else
      execve(exe, const_cast<char**>(directArgs), envp.data());
    _exit(127);
  }
  close(fds[1]);
  p.child = child;
  p.out = fds[0];
  // The first line names the player.
  std::string line;
  char c;
  while (read(p.out, &c, 1) == 1 && c != '\n') line += c;
  // The "pid N" line is read byte by byte, leaving the heard lines for finishPlayer; if the first
  // line is not of this form, pid stays -1.
  if (line.rfind("pid ", 0) == 0) p.pid = pid_t(std::atoi(line.c_str() + 4));
  return p;
}

std::vector<int64_t> finishPlayer(PlayerProcess& p) {
  std::string text;
  char buf[256];
  // Reads until end of stream, which comes once the player and any shell holding the pipe have
  // exited.
  ssize_t n;
  while (p.out >= 0 && (n = read(p.out, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
  if (p.out >= 0) close(p.out);
  p.out = -1;
  int status = 0;
  // Reaps the direct child, which is the shell when unrelated.
  if (p.child > 0) waitpid(p.child, &status, 0);
  p.child = -1;
  std::vector<int64_t> heard;
  std::istringstream in(text);
  std::string word;
  // Each "heard i ns" line adds its ns in order; i is read but not checked, and parsing stops at
  // the first text that does not match.
  size_t i;
  long long ns;
  while (in >> word >> i >> ns) heard.push_back(ns);
  return heard;
}

Parec::Parec(const std::string& source) {
  // mkstemp replaces the Xs and opens the file, so the recording goes to a fresh file.
  char path[] = "/tmp/tavlo-parec-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  path_ = path;
  pid_ = fork();
  if (pid_ == 0) {
    // parec writes raw mono float32 at 48 kHz to its standard output, which is the file.
    dup2(fd, 1);
    close(fd);
    execlp("parec", "parec", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
           "--latency-msec=20", "-d", source.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd);
}

Parec::~Parec() {
  stop();
}

std::vector<float> Parec::stop() {
  std::vector<float> out;
  if (pid_ > 0) {
    // SIGTERM, then wait, so parec has stopped writing before the file is read.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (path_.empty()) return out;
  if (FILE* f = std::fopen(path_.c_str(), "rb")) {
    float buf[4096];
    // fread counts whole floats, so a trailing partial sample is dropped.
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  // The file is removed and path_ cleared, so a second stop, such as the one from the destructor,
  // returns empty.
  std::remove(path_.c_str());
  path_.clear();
  return out;
}

bool pulseAvailable() {
  bool ok = false;
  // ok is true only when pactl info succeeds.
  pactl("info", &ok);
  return ok;
}

bool pulseRequired() {
  const char* v = std::getenv("TAVLO_REQUIRE_PULSE");
  return v && std::string(v) == "1";
}

std::string pactl(const std::string& args, bool* ok) {
  // Standard error is merged into the returned text.
  std::string cmd = "pactl " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  if (!f) {
    if (ok) *ok = false;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = pclose(f);
  // ok is true only when pactl exited with status 0.
  if (ok) *ok = status == 0;
  return out;
}

std::string moduleWith(const std::string& needle) {
  std::istringstream in(pactl("list short modules"));
  std::string line;
  // The id is the text before the first tab of the first line that holds needle.
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) return line.substr(0, line.find('\t'));
  return "";
}

void unloadModulesWith(const std::string& needle) {
  // Lists the modules again after each unload, so each id is read fresh.
  for (std::string id = moduleWith(needle); !id.empty(); id = moduleWith(needle)) {
    bool ok = false;
    pactl("unload-module " + id, &ok);
    // Stops at a failed unload; otherwise the same module would be found again and the loop would
    // never end.
    if (!ok) return;
  }
}

}  // namespace tavlo::test
