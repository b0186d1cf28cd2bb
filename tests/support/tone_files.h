// Tone files for tests and benchmarks: tones written through a Track (our
// HE-AAC format) or made by the ffmpeg command line, and measures of what a
// stretch of decoded samples holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tavlo {

struct Process;  // base/process.h

// A process for the tracks of test helpers and of tests that need no
// process of their own: made once, on the executor of the first call.
Process& testProcess();

// One stretch of a fixture: `seconds` of a sine at `hz` (0 for silence).
struct Tone {
  double seconds;
  double hz;
};

// Writes the tones one after another through a Track into `file`. False
// when the writer did not complete or did not take every frame.
bool writeTones(const std::filesystem::path& file, const std::vector<Tone>& tones);

// Runs the ffmpeg command line on a generated sine of amplitude 0.3:
// `seconds` (above 0) at `hz`, with `output` arguments (codec, rate,
// channels) before the file name.
bool ffmpegTone(const std::filesystem::path& file, double seconds, double hz,
                const std::vector<std::string>& output);

// The file decoded to 48 kHz mono float by our reader (empty when
// unreadable).
std::vector<float> samples48(const std::filesystem::path& file);

// Root mean square of the samples.
double rms(std::span<const float> samples);
// Amplitude of the component at `hz` (48 kHz samples): about 0.3 for a sine
// of amplitude 0.3, near 0 for silence or a tone elsewhere.
double toneAmplitude(std::span<const float> samples, double hz);
// The samples between two times in seconds.
std::span<const float> between(const std::vector<float>& samples, double from, double to);

// The duration ffprobe reads from the container, in seconds (NaN on error).
double ffprobeSeconds(const std::filesystem::path& file);

// Runs a shell command; true on exit status 0.
bool shell(const std::string& command);

}  // namespace tavlo
