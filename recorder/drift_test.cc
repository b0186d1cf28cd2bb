// Two hours on the virtual clock with device clocks that drift: the
// microphone 300 ppm fast, the output 200 ppm slow. Uncorrected, "me" would
// end 2.2 s early and "them" 1.4 s late. Bursts played at known host times
// must land at those times in both files and in the pcm events, at the
// start and at the end. It encodes four hours of audio, so it takes a
// minute or more; under the sanitizers it records half an hour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "platform/audio_file.h"
#include "tests/support/protocol.h"
#include "tests/support/recorder_rig.h"
#include "tests/support/signal.h"

namespace tavlo {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kRunSeconds = 1800;
#else
constexpr double kRunSeconds = 7200;
#endif
constexpr double kRate = 48000;
constexpr double kLoopSeconds = 20;  // the burst file plays in a loop
constexpr double kBurstAt = 0.5;     // into the loop
constexpr double kMeHz = 700, kThemHz = 1500;
constexpr double kWatchSeconds = 180;  // at each end
constexpr double kToleranceMs = 10;

// A loop of silence with one 50 ms burst of `hz`, as raw float32 for the
// simulated platform.
void writeBurstLoop(const std::filesystem::path& file, double hz) {
  std::vector<float> s(size_t(kLoopSeconds * kRate), 0.0f);
  size_t from = size_t(kBurstAt * kRate);
  for (size_t i = 0; i < size_t(0.05 * kRate); ++i)
    s[from + i] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / kRate));
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 4));
}

// The program milliseconds of the bursts heard in the first and the last
// kWatchSeconds of a recording from `fromMs` to `toMs`.
std::vector<double> watchedBursts(const Process& process, double fromMs, double toMs) {
  // Host seconds of burst k: k * loop + burst; program ms = host ms - origin.
  double origin = double(executor().hostTicks()) / 1e6 - nowMs(process);
  std::vector<double> out;
  for (double k = std::ceil(((fromMs + origin) / 1000 - kBurstAt) / kLoopSeconds);; ++k) {
    double ms = (k * kLoopSeconds + kBurstAt) * 1000 - origin;
    if (ms > toMs - 500) break;
    if (ms < fromMs + kWatchSeconds * 1000 || ms > toMs - kWatchSeconds * 1000) out.push_back(ms);
  }
  return out;
}

// Samples of a track around each watched burst, on the recording timeline,
// filled from a stream of pcm events or a decoded file.
struct Windows {
  std::vector<double> startMs;  // each window's start
  std::vector<std::vector<float>> samples;
  double rate = 16000;

  double hz;

  Windows(const std::vector<double>& bursts, double rate, double hz) : rate(rate), hz(hz) {
    for (double b : bursts) {
      startMs.push_back(b - 300);
      samples.emplace_back();
    }
  }
  // Samples from `ms` on.
  void add(double ms, const float* x, size_t n) {
    for (size_t w = 0; w < startMs.size(); ++w) {
      double end = startMs[w] + 600;
      for (size_t i = 0; i < n; ++i) {
        double t = ms + double(i) * 1000 / rate;
        if (t < startMs[w] || t >= end) continue;
        size_t at = size_t(std::llround((t - startMs[w]) * rate / 1000));
        if (samples[w].size() <= at) samples[w].resize(at + 1, 0.0f);
        samples[w][at] = x[i];
      }
    }
  }
  // How far each burst's onset is from where it was heard, in ms.
  std::vector<double> errors(const std::vector<double>& bursts) const {
    std::vector<double> out;
    for (size_t w = 0; w < bursts.size(); ++w) {
      auto at = test::toneOnset(samples[w], rate, hz, 0.1);
      out.push_back(at ? startMs[w] + double(*at) * 1000 / rate - bursts[w] : 1e9);
    }
    return out;
  }
};

// The events written to a pipe, read as they come: only the pcm samples
// around the watched bursts are kept.
class PcmWatch {
 public:
  // `offsetMs`: the recording's start offset, taken off the pcm times.
  PcmWatch(const std::vector<double>& bursts, double offsetMs)
      : me_(bursts, 16000, kMeHz), them_(bursts, 16000, kThemHz) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    write_ = fds[1];
    reader_ = std::thread([this, offsetMs, fd = fds[0]] {
      test::ProtocolReader protocol;
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        if (!protocol.feed(std::string_view(buf, size_t(n)))) break;
        while (auto e = protocol.next()) {
          if (e->type() != "pcm") continue;
          double ms = e->json["ms"].get<double>() - offsetMs;
          (e->json["track"] == "me" ? me_ : them_).add(ms, e->samples.data(), e->samples.size());
        }
      }
      ok_ = protocol.ok();
      ::close(fd);
    });
  }
  int fd() const { return write_; }
  // Ends the stream and waits for the reader.
  void close() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  ~PcmWatch() { close(); }

  const Windows& me() const { return me_; }
  const Windows& them() const { return them_; }
  bool ok() const { return ok_; }

 private:
  Windows me_, them_;
  int write_ = -1;
  std::thread reader_;
  bool ok_ = false;
};

// The decoded file, kept only around the watched bursts.
Windows fileWindows(const std::filesystem::path& file, const std::vector<double>& bursts,
                    double hz) {
  Windows w(bursts, 48000, hz);
  auto asset = Asset::open(file);
  EXPECT_FALSE(asset->audioTracks().empty()) << file;
  if (asset->audioTracks().empty()) return w;
  auto reader = AssetReader::make(asset);
  EXPECT_TRUE(reader && reader->addOutput(asset->audioTracks()[0], {48000, 1, true, false}) &&
              reader->startReading());
  int64_t at = 0;
  while (auto b = reader->copyNextSampleBuffer()) {
    double ms = double(at) / 48;
    size_t n = size_t(b->numSamples());
    for (double s : w.startMs)
      if (ms + double(n) / 48 >= s && ms <= s + 600) {
        w.add(ms, b->data()->channel(0), n);
        break;
      }
    at += int64_t(n);
  }
  return w;
}

TEST(RecorderDrift, TwoHoursWithDriftingClocksStayOnTheHostClock) {
  RecorderRig rig({}, "1");
  const std::string me = (rig.dir / "me.raw").string(), them = (rig.dir / "them.raw").string();
  writeBurstLoop(me, kMeHz);
  writeBurstLoop(them, kThemHz);
  sim().reset();  // nothing else plays or listens
  const std::string scenario =
      "io-frames 4800\n"  // 100 ms cycles keep the hours cheap
      "device usb-mic in=1 file=" +
      me +
      "\n"
      "device hdmi out=2\n"
      "default-input usb-mic\n"
      "default-output hdmi\n"
      "self 100 host=50\n"
      "process 100 parent=50\n"
      "process 700 file=" +
      them +
      "\n"
      "at 0 skew usb-mic +300\n"
      "at 0 skew hdmi -200\n";
  std::string error;
  ASSERT_TRUE(sim().loadScenario(scenario, &error)) << error;
  double startMs = nowMs(rig.env.process);
  auto bursts = watchedBursts(rig.env.process, startMs, startMs + kRunSeconds * 1000);
  ASSERT_GE(bursts.size(), 16u);
  PcmWatch watch(bursts, rig.env.process.startOffsetMs);
  int logs = memfd_create("drift-log", MFD_CLOEXEC);
  redirectChannel(watch.fd(), logs);

  rig.start();
  rig.advancePaced(kRunSeconds, 0.1);
  ASSERT_TRUE(rig.finish(300));
  redirectChannel(1, 2);
  watch.close();
  ASSERT_TRUE(watch.ok());

  // Each track measured its device's clock and followed the host clock.
  EXPECT_NEAR(rig.rec->me->drift().ppm(), 300, 5);
  EXPECT_NEAR(rig.rec->them->drift().ppm(), -200, 5);
  std::string logText(size_t(lseek(logs, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(logs, logText.data(), logText.size(), 0), ssize_t(logText.size()));
  close(logs);
  // What each track first said of its clock: the engine places its first
  // 400 ms at the nominal rate, which may move the first estimate by a ppm.
  auto firstSaid = [&](const std::string& track) -> std::optional<double> {
    std::string lead = track + ": the device clock runs ";
    size_t at = logText.find(lead);
    if (at == std::string::npos || logText.find(" ppm off the host clock", at) == std::string::npos)
      return std::nullopt;
    return std::strtod(logText.c_str() + at + lead.size(), nullptr);
  };
  ASSERT_TRUE(firstSaid("me")) << logText;
  ASSERT_TRUE(firstSaid("them")) << logText;
  EXPECT_NEAR(*firstSaid("me"), 300, 1) << logText;
  EXPECT_NEAR(*firstSaid("them"), -200, 1) << logText;
  // Both files end where the host clock does.
  EXPECT_NEAR(double(rig.rec->me->frames()) / 48, nowMs(rig.env.process), 150);
  EXPECT_EQ(rig.rec->me->frames(), rig.rec->them->frames());

  struct Where {
    const char* name;
    std::vector<double> errors;
  } where[] = {
      {"me, pcm", watch.me().errors(bursts)},
      {"them, pcm", watch.them().errors(bursts)},
      {"me, file", fileWindows(rig.rec->me->url, bursts, kMeHz).errors(bursts)},
      {"them, file", fileWindows(rig.rec->them->url, bursts, kThemHz).errors(bursts)},
  };
  for (auto& w : where) {
    double worst = 0;
    for (size_t i = 0; i < bursts.size(); ++i) {
      EXPECT_NEAR(w.errors[i], 0, kToleranceMs)
          << w.name << ", burst at " << bursts[i] / 1000 << " s";
      worst = std::max(worst, std::fabs(w.errors[i]));
    }
    std::cout << w.name << ": worst " << worst << " ms over " << bursts.size() << " bursts, "
              << w.errors.front() << " ms at the start, " << w.errors.back() << " ms at the end\n";
  }
}

}  // namespace
}  // namespace tavlo
