// Audio fixtures for tests and benchmarks: generated signals, WAV files,
// ffprobe's view of a file, and a file decoded by our own reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::test {

// A sine of `seconds` at `rate`.
std::vector<float> sine(double frequency, double amplitude, double seconds, double rate);

// Speech-like sound: voiced syllables (a gliding pitch with harmonics shaped
// by formants), noisy consonants and short pauses, repeatable from `seed`.
std::vector<float> speechLike(double seconds, double rate, uint32_t seed = 1);

// Writes interleaved float samples as a 32-bit float WAV file.
bool writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, double rate,
              int channels);

// What ffprobe reports for the first audio stream and the container.
struct Probe {
  std::string codec;    // "aac"
  std::string profile;  // "HE-AAC"
  int sampleRate = 0;
  int channels = 0;
  double duration = 0;  // container duration, seconds
  double bitRate = 0;   // stream bit rate
};
// Nothing when ffprobe cannot read the file.
std::optional<Probe> ffprobe(const std::filesystem::path& path);

// The file decoded by our AssetReader to 48 kHz mono; nothing on failure.
std::optional<std::vector<float>> decoded48(const std::filesystem::path& path);

// The file as a host reads it: decoded to 16 kHz mono by `program decode`.
// Empty (and a test failure) when the command fails.
std::vector<float> decodedByProgram(const std::string& program, const std::filesystem::path& path);

// Runs a tool (ffmpeg, sox...) to its end and returns its exit status;
// its output is collected and dropped.
int runTool(const std::vector<std::string>& argv, double timeoutSeconds = 600);

// Root mean square of samples [from, to).
double rms(const std::vector<float>& s, size_t from, size_t to);

}  // namespace tavlo::test
