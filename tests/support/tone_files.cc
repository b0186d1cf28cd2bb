/*
 * Tone fixtures and measures: writeTones feeds sines through a Track's writer in chunks and waits
 * for it to finish, ffmpegTone builds a shell line around ffmpeg's lavfi source, and rms,
 * toneAmplitude and between read 48 kHz mono samples as samples48 returns them.
 */
#include "tests/support/tone_files.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/process.h"
#include "tests/support/audio_fixtures.h"
#include "track/track.h"

namespace tavlo {

Process& testProcess() {
  // A function-local static, made on the first call and shared by every later one.
  static Process process(executor(), {"tavlo-audio-test"}, nullptr);
  return process;
}

bool writeTones(const std::filesystem::path& file, const std::vector<Tone>& tones) {
  auto track = Track::forFile(testProcess(), file.stem().string(), file);
  track->openWriter();
  if (!track->hasWriter()) return false;
  const uint32_t chunk = 4800;
  auto buffer = PcmBuffer::make(mono48, chunk);
  int64_t expected = 0;
  for (const Tone& tone : tones) {
    // Each tone is rounded to whole frames and sent in chunks of at most 4800: 0.25 s gives 12000
    // frames, sent as 4800, 4800 and 2400.
    int64_t total = int64_t(std::llround(tone.seconds * 48000));
    for (int64_t at = 0; at < total; at += chunk) {
      uint32_t n = uint32_t(std::min<int64_t>(chunk, total - at));
      float* s = buffer->channel(0);
      for (uint32_t i = 0; i < n; i++)
        s[i] = tone.hz > 0 ? 0.3f * float(std::sin(2 * M_PI * tone.hz * double(at + i) / 48000))
                           : 0.0f;
      buffer->setFrameLength(n);
      track->write(*buffer);
      expected += n;
    }
  }
  // expected totals the frames handed over; a frame count that differs refuses the file before
  // finishing.
  if (track->frames() != expected) return false;
  auto group = std::make_shared<Group>();
  track->finish(group);
  // Waits on the group handed to finish before writerCompleted is read.
  group->wait();
  return track->writerCompleted();
}

bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

bool ffmpegTone(const std::filesystem::path& file, double seconds, double hz,
                const std::vector<std::string>& output) {
  // lavfi's duration 0 means "forever": refuse it here.
  if (!(seconds > 0)) return false;
  // std::to_string writes six decimals, so 440 Hz enters the lavfi expression as 440.000000.
  std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.3*sin(2*PI*" +
                        std::to_string(hz) + "*t):s=48000:d=" + std::to_string(seconds) + "'";
  for (auto& arg : output) command += " " + arg;
  // The file name is single-quoted for the shell; the output arguments are appended as given.
  command += " '" + file.string() + "'";
  return shell(command);
}

std::vector<float> samples48(const std::filesystem::path& file) {
  return test::decoded48(file).value_or(std::vector<float>{});
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

double toneAmplitude(std::span<const float> samples, double hz) {
  if (samples.empty()) return 0;
  double re = 0, im = 0;
  for (size_t i = 0; i < samples.size(); i++) {
    double phase = 2 * M_PI * hz * double(i) / 48000;
    re += samples[i] * std::cos(phase);
    im -= samples[i] * std::sin(phase);
  }
  // Correlates with a complex exponential at hz: for a sine of amplitude A over whole cycles the
  // sum's magnitude is A·N/2, so doubling it and dividing by N gives A back, 0.3 for the fixtures.
  return 2 * std::hypot(re, im) / double(samples.size());
}

std::span<const float> between(const std::vector<float>& samples, double from, double to) {
  // Times become sample indices at 48 kHz, truncated and clamped into the vector; on a long enough
  // vector a reversed range such as 1.5 to 1.0 gives an empty span at sample 72000.
  size_t a = std::min(samples.size(), size_t(std::max(0.0, from) * 48000));
  size_t b = std::min(samples.size(), size_t(std::max(0.0, to) * 48000));
  if (b < a) b = a;
  return std::span<const float>(samples.data() + a, b - a);
}

double ffprobeSeconds(const std::filesystem::path& file) {
  auto probe = test::ffprobe(file);
  // NaN rather than 0 marks a failed probe, so any numeric comparison with it is false.
  return probe ? probe->duration : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace tavlo
