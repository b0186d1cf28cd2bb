/*
 * Makes the sound of the simulated devices and players: a sine tone turned out by a rotating
 * phasor, or the samples of a raw float32 file played in a loop, with files read once and cached
 * per path for the life of the process. It also writes log lines to standard error and turns
 * executor seconds into nanosecond host ticks.
 */
#include "platform/sim/sound.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tavlo {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The samples of a raw float32 file, read once.
std::shared_ptr<const std::vector<float>> fileSamples(const std::string& path) {
  static std::mutex mu;
  // The cache is allocated and never freed, so samples handed out stay valid; the mutex makes the
  // first read of a path happen once.
  static auto* files = new std::map<std::string, std::shared_ptr<std::vector<float>>>;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*files)[path];
  // A missing or unreadable file leaves an empty vector that stays cached, so it is not retried
  // and render writes silence for it.
  if (!slot) {
    slot = std::make_shared<std::vector<float>>();
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trailing bytes that do not fill a float are dropped: 10 bytes give 2 samples.
    slot->resize(bytes.size() / 4);
    std::memcpy(slot->data(), bytes.data(), slot->size() * 4);
  }
  return slot;
}

}  // namespace

void simLog(const std::string& line) {
  std::string out = line + "\n";
  ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  (void)n;
}

uint64_t ticksAt(double seconds) {
  // Nanoseconds, rounded: 1.5 s gives 1500000000 ticks.
  return uint64_t(std::llround(seconds * 1e9));
}

void render(const SimSource& source, double t0, double rate, uint32_t n, float* out, size_t stride,
            float gain, bool add, double pace) {
  // A pace of 0 or below, or NaN, means no skew: the device runs at its nominal rate.
  if (!(pace > 0)) pace = rate;
  auto put = [&](uint32_t i, float v) {
    if (add)
      out[i * stride] += v * gain;
    else
      out[i * stride] = v * gain;
  };
  if (!source.file.empty()) {
    auto file = fileSamples(source.file);
    for (uint32_t i = 0; i < n; ++i) {
      float v = 0;
      if (!file->empty())
        v = (*file)[size_t(std::llround(t0 * rate + double(i) * rate / pace)) % file->size()];
      put(i, v);
    }
    return;
  }
  if (!(source.frequency > 0)) {
    for (uint32_t i = 0; i < n; ++i) put(i, 0);
    return;
  }
  // A phasor turned by one sample's angle per frame: one sine per buffer.
  double w = 2 * kPi * source.frequency / pace;
  // The start phase comes from t0 alone, so consecutive buffers join without a jump; fmod keeps
  // the angle small so cos and sin stay precise.
  double phase = std::fmod(2 * kPi * source.frequency * t0, 2 * kPi);
  double re = std::cos(phase), im = std::sin(phase);
  double cw = std::cos(w), sw = std::sin(w);
  for (uint32_t i = 0; i < n; ++i) {
    put(i, float(source.amplitude * im));
    double r = re * cw - im * sw;
    im = re * sw + im * cw;
    re = r;
  }
}

}  // namespace tavlo
