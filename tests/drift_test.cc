// A real recording by the shipped program whose microphone has a clock of
// its own: a pipe source fed 500 ppm fast by a writer paced on the host
// clock, against speakers on the server's own clock. Bursts heard at the
// same host times on both must keep their distance in the files and in the
// pcm events, where uncorrected the microphone would slide 0.5 ms a second.
// Two minutes by default; TAVLO_DRIFT_SECONDS sets another length (300 for
// the five minutes of the claim).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "tests/support/audio_fixtures.h"
#include "tests/support/live_helper.h"
#include "tests/support/player.h"
#include "tests/support/reference.h"
#include "tests/support/run.h"
#include "tests/support/signal.h"

namespace tavlo {
namespace {

constexpr double kPpm = 500;
constexpr double kRate = 48000;
constexpr double kEverySeconds = 10;  // a burst on each side
constexpr double kFirstSeconds = 8;   // the helper may take seconds to start
constexpr double kBurstMs = 100;
constexpr double kMeHz = 700, kThemHz = 1000;
constexpr double kMostMovedMs = 15;

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double runSeconds() {
  const char* v = std::getenv("TAVLO_DRIFT_SECONDS");
  double s = v ? std::atof(v) : 0;
  return s >= 30 ? s : 120;
}

// Writes a microphone's samples into a pipe source, `ppm` fast against the
// host clock: silence with a burst of kMeHz every kEverySeconds of host
// time, from kFirstSeconds on. The host times (ns) its bursts were written.
class FastMic {
 public:
  FastMic(const std::string& fifo, double seconds) {
    fd_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << fifo;
    if (fd_ < 0) return;
    thread_ = std::thread([this, seconds] { run(seconds); });
  }
  ~FastMic() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::vector<int64_t> burstsNs;

 private:
  void run(double seconds) {
    const double pace = kRate * (1 + kPpm * 1e-6);  // frames a host second
    const int64_t t0 = monotonicNs();
    int64_t written = 0;
    const int64_t total = int64_t(seconds * pace);
    std::vector<float> chunk;
    while (written < total) {
      int64_t now = monotonicNs();
      int64_t due = std::min(total, int64_t(double(now - t0) / 1e9 * pace));
      if (due > written) {
        chunk.assign(size_t(due - written), 0.0f);
        for (int64_t f = written; f < due; ++f) {
          // Frame f is heard f / pace seconds after t0.
          double t = double(f) / pace - kFirstSeconds;
          if (t < 0) continue;
          double into = std::fmod(t, kEverySeconds);
          if (into * 1000 < kBurstMs) {
            // The first frame of each burst (by its number: rounding can
            // make two frames look first).
            auto burst = int64_t(t / kEverySeconds);
            if (burst != lastBurst_) {
              lastBurst_ = burst;
              burstsNs.push_back(t0 + int64_t(double(f) / pace * 1e9));
            }
            chunk[size_t(f - written)] = float(0.5 * std::sin(2 * M_PI * kMeHz * into));
          }
        }
        const char* p = reinterpret_cast<const char*>(chunk.data());
        size_t left = chunk.size() * 4;
        while (left > 0) {
          ssize_t n = write(fd_, p, left);
          if (n <= 0) return;
          p += n;
          left -= size_t(n);
        }
        written = due;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int fd_ = -1;
  int64_t lastBurst_ = -1;
  std::thread thread_;
};

// The recording milliseconds of each burst of `hz` in a run of samples
// starting at `firstMs`, one per kEverySeconds.
std::vector<double> onsets(const std::vector<float>& x, double rate, double firstMs, double hz) {
  return test::burstOnsetsMs(x, rate, hz, kEverySeconds * 1000 / 2, firstMs);
}

// Where each burst found lies against where the host heard it (recording ms
// less host ms), by the number of the burst heard. Pairs are made by the
// offset most of them share, so a burst missed or heard before the
// recording began leaves a gap instead of shifting every pair after it.
std::map<size_t, double> offsets(const std::vector<double>& found,
                                 const std::vector<int64_t>& heardNs) {
  auto near = [](double a, double b) { return std::fabs(a - b) < kEverySeconds * 1000 / 4; };
  double shared = 0;
  size_t most = 0;
  for (double f : found)
    for (int64_t h : heardNs) {
      double c = f - double(h) / 1e6;
      size_t n = 0;
      for (double g : found)
        for (int64_t k : heardNs) n += near(g - double(k) / 1e6, c);
      if (n > most) {
        most = n;
        shared = c;
      }
    }
  std::map<size_t, double> out;
  for (double f : found)
    for (size_t j = 0; j < heardNs.size(); ++j)
      if (near(f - double(heardNs[j]) / 1e6, shared)) out[j] = f - double(heardNs[j]) / 1e6;
  return out;
}

// The speakers' bursts as heard. The player times each write by its
// stream's latency then, which is off by a few milliseconds now and then by
// far more on a loaded machine. Its bursts lie on one stream of one sink,
// so a line through them places them all; the sink's clock need not be the
// host's (a null sink's runs a few hundred ppm fast), so the line has a
// slope: the median of the slopes between pairs, through the median point
// (Theil and Sen), which one or two bad writes do not move.
std::vector<int64_t> steadied(const std::vector<int64_t>& heardNs,
                              const std::vector<test::Tone>& tones) {
  std::vector<std::pair<double, double>> at;  // tone ms, heard ns
  for (size_t k = 0; k < heardNs.size() && k < tones.size(); ++k)
    if (heardNs[k] != 0) at.push_back({tones[k].atMs, double(heardNs[k])});
  if (at.size() < 3) return heardNs;
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> slopes, offsets;
  for (size_t i = 0; i < at.size(); ++i)
    for (size_t j = i + 1; j < at.size(); ++j)
      slopes.push_back((at[j].second - at[i].second) / (at[j].first - at[i].first));
  const double slope = median(slopes);  // ns per ms
  for (auto& [ms, ns] : at) offsets.push_back(ns - slope * ms);
  const double offset = median(offsets);
  std::vector<int64_t> out;
  for (size_t k = 0; k < heardNs.size() && k < tones.size(); ++k)
    out.push_back(int64_t(offset + slope * tones[k].atMs));
  return out;
}

// For each burst number both tracks hold, the "me" offset less the "them"
// one: constant while the tracks keep their distance.
std::vector<double> distances(const std::map<size_t, double>& me,
                              const std::map<size_t, double>& them) {
  std::vector<double> out;
  for (auto& [k, d] : me)
    if (auto t = them.find(k); t != them.end()) out.push_back(d - t->second);
  return out;
}

TEST(RealDrift, AFastMicrophoneStaysWithTheSpeakers) {
  if (!test::pulseAvailable()) {
    if (test::pulseRequired()) FAIL() << "no sound server, and TAVLO_REQUIRE_PULSE=1";
    GTEST_SKIP() << "no sound server";
  }
  const double seconds = runSeconds();
  test::TempDir dir;
  test::unloadModulesWith("source_name=fastmic");
  bool ok = false;
  std::string module = test::pactl(
      "load-module module-pipe-source source_name=fastmic file=" + dir / "fastmic.fifo" +
          " format=float32le rate=48000 channels=1 "
          "source_properties=device.description=FastMic",
      &ok);
  ASSERT_TRUE(ok) << module;
  auto restore = [&] {
    test::pactl("set-default-source mic");
    test::pactl("unload-module " + module.substr(0, module.find('\n')));
  };
  test::pactl("set-default-source fastmic");

  FastMic mic(dir / "fastmic.fifo", seconds + 2);
  test::LiveHelper h({TAVLO_AUDIO_BIN, "record", "--dir", dir.path()});
  bool flowing = h.waitFor(
      [](auto& evs) {
        return !test::pcmTimeline(evs, "me").samples.empty() &&
               !test::pcmTimeline(evs, "them").samples.empty();
      },
      10);
  EXPECT_TRUE(flowing) << h.log();
  // Bursts on the speakers too, as many and as far apart, from a process
  // outside the helper's host family (the helper leaves its host's sound
  // out of "them").
  // A deep buffer, so that a loaded machine does not starve the player and
  // move its bursts.
  test::PlayerSpec spk{"speakers", {}, (seconds - 4) * 1000, 1, 48000, 200};
  for (double t = 1; t * 1000 + kBurstMs < spk.totalMs; t += kEverySeconds)
    spk.tones.push_back({t * 1000, kBurstMs, kThemHz, 0.5});
  auto player = test::spawnPlayer(spk, true);
  std::vector<int64_t> themHeard = steadied(test::finishPlayer(player), spk.tones);
  mic.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(h.send("stop"));
  auto status = h.wait(60);
  restore();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << h.log();

  // The helper measured the microphone's clock and followed the host's.
  // The figure said when following began comes from the first seconds,
  // which a loaded machine skews; the one said at the end has settled.
  std::string log = h.log();
  ASSERT_NE(log.find("me: the device clock runs "), std::string::npos) << log;
  const std::string settled = "me: the device clock ran ";
  auto said = log.find(settled);
  ASSERT_NE(said, std::string::npos) << log;
  double ppm = std::atof(log.c_str() + said + settled.size());
  // Within a fifth: arrival jitter on a loaded machine moves a one-minute
  // fit by tens of ppm (+580 seen with one core kept busy).
  EXPECT_NEAR(ppm, kPpm, 100) << log;

  auto events = h.events();
  auto meLine = test::pcmTimeline(events, "me");
  auto themLine = test::pcmTimeline(events, "them");
  auto meFile = test::decoded48(dir / "me.m4a");
  auto themFile = test::decoded48(dir / "them.m4a");
  ASSERT_TRUE(meFile && themFile);
  struct Where {
    const char* name;
    std::vector<double> me, them, d;
  } where[] = {
      {"pcm",
       onsets(meLine.samples, 16000, meLine.firstMs, kMeHz),
       onsets(themLine.samples, 16000, themLine.firstMs, kThemHz),
       {}},
      {"files", onsets(*meFile, 48000, 0, kMeHz), onsets(*themFile, 48000, 0, kThemHz), {}},
  };
  const size_t expected = size_t((seconds - 6) / kEverySeconds);
  for (auto& w : where) {
    auto me = offsets(w.me, mic.burstsNs), them = offsets(w.them, themHeard);
    w.d = distances(me, them);
    std::string all;
    for (double d : w.d) all += " " + std::to_string(d);
    ASSERT_GE(w.d.size(), expected)
        << w.name << ": bursts found in \"me\" " << w.me.size() << " (" << me.size()
        << " placed), in \"them\" " << w.them.size() << " (" << them.size() << " placed); written "
        << mic.burstsNs.size() << ", played " << themHeard.size() << "; distances" << all;
    auto [lo, hi] = std::minmax_element(w.d.begin(), w.d.end());
    // Each side against its own heard times, from its first burst on, to
    // tell which one moved.
    std::string sides;
    for (auto* side : {&me, &them}) {
      sides += side == &me ? "\n  \"me\" off heard:" : "\n  \"them\" off heard:";
      for (auto& [k, d] : *side)
        sides += " " + std::to_string(k) + ":" + std::to_string(d - side->begin()->second);
    }
    EXPECT_LE(*hi - *lo, kMostMovedMs) << w.name << ": distances" << all << sides << "\n" << log;
    std::cout << w.name << ": \"me\" less \"them\" over " << seconds << " s moved " << *hi - *lo
              << " ms (" << w.d.size() << " bursts, from " << w.d.front() << " to " << w.d.back()
              << " ms); the microphone measured at " << ppm << " ppm" << sides << "\n";
  }
}

}  // namespace
}  // namespace tavlo
