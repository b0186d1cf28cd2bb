/*
 * Builds and inspects audio for tests: generated sine and speech-like signals, float WAV files
 * written header by header, ffprobe's JSON report on a file, and decodes made by an external
 * program or by the AssetReader. The functions share no state and can be called in any order.
 * Failures come back as an empty optional, a false or a nonzero status, and decodedByProgram also
 * records a test failure.
 */
#include "tests/support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/audio_file.h"
#include "tests/support/run.h"

namespace tavlo::test {

std::vector<float> sine(double frequency, double amplitude, double seconds, double rate) {
  // The length is seconds times rate, rounded: 0.5 s at 48000 gives 24000 samples. Each sample is
  // computed from its own index, so no phase error builds up over a long signal.
  std::vector<float> out(size_t(std::llround(seconds * rate)));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
  return out;
}

std::vector<float> speechLike(double seconds, double rate, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> out(size_t(std::llround(seconds * rate)), 0.0f);
  size_t at = 0;
  double phase = 0;
  // Each pass writes one syllable. Writes stop at the buffer's end, so the last syllable may be
  // cut short, and a pause can carry `at` past the end, which ends the loop.
  while (at < out.size()) {
    // One syllable: 80-250 ms voiced, sometimes a 40-100 ms fricative, then a
    // pause of 30-200 ms.
    size_t voiced = size_t((0.08 + 0.17 * uni(rng)) * rate);
    // A fricative is chosen with probability 0.4. When chosen, it is written before the voiced
    // part.
    size_t fric = uni(rng) < 0.4 ? size_t((0.04 + 0.06 * uni(rng)) * rate) : 0;
    size_t pause = size_t((0.03 + 0.17 * uni(rng)) * rate);
    double f0 = 90 + 140 * uni(rng), glide = (uni(rng) - 0.5) * 60;
    double f1 = 300 + 600 * uni(rng), f2 = 900 + 1600 * uni(rng);
    double level = 0.1 + 0.25 * uni(rng);
    for (size_t i = 0; i < fric && at < out.size(); ++i, ++at) {
      // A half-sine envelope rises from zero and falls back to zero, so neither the noise burst
      // nor the syllable starts or ends with a click.
      double env = std::sin(M_PI * double(i) / double(fric));
      out[at] = float(0.05 * env * noise(rng));
    }
    for (size_t i = 0; i < voiced && at < out.size(); ++i, ++at) {
      double t = double(i) / double(voiced);
      double f = f0 + glide * t;
      // The phase carries over between syllables. The pitch glides linearly from f0 to f0 + glide
      // across the voiced part.
      phase += 2 * M_PI * f / rate;
      double v = 0;
      // Only harmonics below 4000 Hz are summed. At f = 200 that is h = 1..19, because 20 * 200 is
      // not below 4000.
      for (int h = 1; h * f < 4000; ++h) {
        double hf = h * f;
        // Two formant resonances shape the harmonics.
        double g =
            1.0 / (1 + std::pow((hf - f1) / 120, 2)) + 0.6 / (1 + std::pow((hf - f2) / 180, 2));
        v += (g + 0.02) / h * std::sin(h * phase);
      }
      double env = std::sin(M_PI * t);
      out[at] = float(level * env * v);
    }
    // A pause is only skipped over: those samples keep the zeros the vector was built with.
    at += pause;
  }
  return out;
}

bool writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, double rate,
              int channels) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  // The lambdas write integers in host byte order, which is WAV's little-endian layout only on a
  // little-endian machine.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t bytes = uint32_t(interleaved.size() * 4);
  f.write("RIFF", 4);
  // The RIFF size is the 44-byte header minus the 8 bytes of "RIFF" and the size field, plus the
  // data. For example, 48000 mono floats give 192000 data bytes and a size of 192036.
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(uint16_t(channels));
  u32(uint32_t(rate));
  // The byte rate is rate × channels × 4, for example 48000 stereo gives 384000. The block align
  // below is channels × 4.
  u32(uint32_t(rate) * uint32_t(channels) * 4);
  u16(uint16_t(channels * 4));
  u16(32);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
  return bool(f);
}

std::optional<Probe> ffprobe(const std::filesystem::path& path) {
  auto r = test::runProgram(
      {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
       "stream=codec_name,profile,sample_rate,channels,bit_rate:format=duration", "-of", "json",
       path.string()});
  if (r.status != 0) return std::nullopt;
  // The JSON is parsed without exceptions: bad output yields a discarded value and so nothing.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return std::nullopt;
  auto& s = j["streams"][0];
  Probe p;
  p.codec = s.value("codec_name", "");
  p.profile = s.value("profile", "");
  // ffprobe reports sample_rate and bit_rate as strings, so they are converted, and a missing
  // field counts as "0". channels arrives as a number.
  p.sampleRate = std::stoi(s.value("sample_rate", "0"));
  p.channels = s.value("channels", 0);
  p.bitRate = std::stod(s.value("bit_rate", "0"));
  if (j.contains("format")) p.duration = std::stod(j["format"].value("duration", "0"));
  return p;
}

std::vector<float> decodedByProgram(const std::string& program, const std::filesystem::path& path) {
  auto r = runProgram({program, "decode", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output is taken as raw 32-bit floats in host order. A trailing partial sample is
  // dropped by the division.
  std::vector<float> samples(r.out.size() / 4);
  std::memcpy(samples.data(), r.out.data(), samples.size() * 4);
  return samples;
}

std::optional<std::vector<float>> decoded48(const std::filesystem::path& path) {
  auto asset = Asset::open(path);
  if (asset->audioTracks().empty()) return std::nullopt;
  auto reader = AssetReader::make(asset);
  if (!reader) return std::nullopt;
  PcmSettings settings{48000, 1, true, false};
  if (!reader->addOutput(asset->audioTracks()[0], settings) || !reader->startReading())
    return std::nullopt;
  std::vector<float> out;
  // Only channel 0 of each buffer is kept, and the loop runs until the reader hands back no
  // buffer.
  while (auto b = reader->copyNextSampleBuffer()) {
    const float* p = b->data()->channel(0);
    out.insert(out.end(), p, p + b->numSamples());
  }
  // A reader that stops without completing gives nothing, not a partial decode.
  if (reader->status() != ReaderStatus::completed) return std::nullopt;
  return out;
}

int runTool(const std::vector<std::string>& argv, double timeoutSeconds) {
  test::RunOptions options;
  options.timeoutSeconds = timeoutSeconds;
  return test::runProgram(argv, options).status;
}

double rms(const std::vector<float>& s, size_t from, size_t to) {
  // `to` is clamped to the length. An empty or reversed range gives 0 instead of dividing by zero.
  to = std::min(to, s.size());
  if (to <= from) return 0;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

}  // namespace tavlo::test
