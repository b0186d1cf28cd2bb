// Our files as other readers see them: ffprobe, the ffmpeg command line,
// MediaInfo and GStreamer (scripts/setup.sh installs all four). A finished
// file plays from 0 for exactly the written length. A fragmented one, as a
// crash leaves it, carries the same edit list, which FFmpeg 5.1 and MediaInfo
// do not apply to fragments: FFmpeg plays the encoder's priming before 0 (so
// its end is still exact), MediaInfo counts it in the duration; GStreamer
// takes the length from the movie header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <regex>

#include "platform/audio_file.h"
#include "platform/dispatch.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"

namespace tavlo {
namespace {

// What a tool prints to standard output; a test failure when it fails.
std::string toolOutput(const std::vector<std::string>& argv) {
  auto r = test::runProgram(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out + r.err;
}

// The first number after `label` in `text`; NaN when there is none.
double numberAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// "H:MM:SS.fraction" after `label`, in seconds.
double clockAfter(const std::string& text, const std::string& label) {
  std::smatch m;
  std::regex re(label + R"((\d+):(\d+):(\d+\.\d+))");
  if (!std::regex_search(text, m, re)) return NAN;
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

// Writes `samples` at 48 kHz into an HE-AAC file at `rate` with 1 s
// fragments; finishes it, or drops the writer as a crash would once the
// fragments are on disk.
void written(const std::filesystem::path& path, const std::vector<float>& samples, int rate,
             bool finish) {
  auto writer = AssetWriter::make(path);
  ASSERT_TRUE(writer);
  writer->setFragmentInterval(MediaTime{1, 1});
  AudioSettings settings;
  settings.sampleRate = rate;
  auto input = AssetWriterInput::make(settings);
  writer->add(input);
  ASSERT_TRUE(writer->startWriting()) << writer->errorDescription();
  for (size_t at = 0; at < samples.size(); at += 4800) {
    size_t n = std::min<size_t>(4800, samples.size() - at);
    PcmBuffer pcm(AudioFormat{48000, 1, false}, uint32_t(n));
    std::copy_n(samples.begin() + long(at), n, pcm.channel(0));
    pcm.setFrameLength(uint32_t(n));
    auto sb = SampleBuffer::make(pcm.format(), int64_t(n), MediaTime{1, 48000},
                                 MediaTime{int64_t(at), 48000});
    ASSERT_TRUE(sb && sb->attach(pcm));
    ASSERT_TRUE(input->waitUntilReady(30));
    ASSERT_TRUE(input->append(*sb));
  }
  if (finish) {
    input->markFinished();
    auto done = std::make_shared<Semaphore>();
    writer->finish([done] { done->signal(); });
    ASSERT_TRUE(done->wait(30));
    ASSERT_EQ(writer->status(), WriterStatus::completed) << writer->errorDescription();
    return;
  }
  // Three fragments of 1 s are cut once 3 s of audio are encoded; the rest
  // is lost with the writer.
  std::error_code ec;
  for (int i = 0; i < 3000 && writer->status() == WriterStatus::writing; ++i) {
    usleep(10000);
    if (std::filesystem::file_size(path, ec) > 5000 && i > 300) break;
  }
}

size_t onset(const std::vector<float>& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > 0.1f) return i;
  return s.size();
}

TEST(OutsideReaders, ReadTheExactDurationAndStart) {
  ScratchDir dir("outside");
  // 0.5 s of silence, then a tone: an odd length, to see the last frame.
  std::vector<float> finishedSamples(24000, 0.0f);
  auto tone = test::sine(1000, 0.3, 2.0, 48000);
  finishedSamples.insert(finishedSamples.end(), tone.begin(), tone.end());
  finishedSamples.push_back(0.1f);  // 120001 frames
  std::vector<float> crashSamples(24000, 0.0f);
  tone = test::sine(1000, 0.3, 3.1, 48000);
  crashSamples.insert(crashSamples.end(), tone.begin(), tone.end());

  struct Case {
    const char* name;
    int rate;
    bool finish;
    double seconds;  // what the file plays
  } cases[] = {
      // 120001 frames: half of them at the 24 kHz core rate, rounded up; at
      // 32 kHz the resampler's 80001 frames (each one whose time falls
      // inside the input), halved and rounded up.
      {"finished48.m4a", 48000, true, 60001.0 / 24000},
      {"finished32.m4a", 32000, true, 40001.0 / 16000},
      // Three fragments: 73 packets of 1024 core ticks less the priming.
      {"crashed48.m4a", 48000, false, (73 * 1024 - 2529) / 24000.0},
      {"crashed32.m4a", 32000, false, (50 * 1024 - 2529) / 16000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / c.name;
    written(path, c.finish ? finishedSamples : crashSamples, c.rate, c.finish);
    const double tick = 2.0 / c.rate;    // one core tick
    const double priming = 2529 * tick;  // the encoder's delay, at the core rate
    const double start = c.finish ? 0 : -priming;

    // Our own reader, for reference.
    EXPECT_NEAR(Asset::open(path)->duration(), c.seconds, 1e-6);

    auto probe = toolOutput({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0",
                             "-show_entries", "stream=start_time,duration,sample_rate,channels",
                             "-of", "default=nw=1", path.string()});
    EXPECT_NEAR(numberAfter(probe, "sample_rate="), c.rate, 0) << probe;
    EXPECT_NEAR(numberAfter(probe, "channels="), 1, 0) << probe;
    EXPECT_NEAR(numberAfter(probe, "start_time="), start, 1e-6) << probe;
    EXPECT_NEAR(numberAfter(probe, "start_time=") + numberAfter(probe, "duration="), c.seconds,
                2e-6)
        << probe;

    // The ffmpeg command line: its header line, and where the tone lands in
    // what it decodes (it plays the priming of a fragmented file).
    auto header = test::runProgram({"/usr/bin/ffmpeg", "-hide_banner", "-i", path.string()}).err;
    EXPECT_NEAR(numberAfter(header, "start: "), start, 1e-6) << header;
    EXPECT_NEAR(clockAfter(header, "Duration: ") + numberAfter(header, "start: "), c.seconds, 0.01)
        << header;
    auto pcm = test::runProgram({"/usr/bin/ffmpeg", "-v", "error", "-i", path.string(), "-f",
                                 "f32le", "-ac", "1", "-ar", "48000", "-"});
    ASSERT_EQ(pcm.status, 0) << pcm.err;
    std::vector<float> decoded(pcm.out.size() / 4);
    std::memcpy(decoded.data(), pcm.out.data(), decoded.size() * 4);
    EXPECT_NEAR(double(onset(decoded)), 24000 - start * 48000, 96);
    // It never trims the last frame's padding: at most one frame more.
    EXPECT_GE(double(decoded.size()), (c.seconds - start) * 48000 - 1);
    EXPECT_LE(double(decoded.size()), (c.seconds - start) * 48000 + 2048 * 48000.0 / c.rate);

    auto info = toolOutput({"/usr/bin/mediainfo",
                            "--Inform=Audio;rate=%SamplingRate% ch=%Channel(s)% ms=%Duration% "
                            "delay=%Source_Delay%",
                            path.string()});
    EXPECT_NEAR(numberAfter(info, "rate="), c.rate, 0) << info;
    EXPECT_NEAR(numberAfter(info, "ch="), 1, 0) << info;
    EXPECT_NEAR(numberAfter(info, "ms="), (c.seconds - start) * 1000, 0.5) << info;
    if (c.finish) {
      EXPECT_NEAR(numberAfter(info, "delay="), std::round(-priming * 1000), 0) << info;
    }

    auto gst = toolOutput({"/usr/bin/gst-discoverer-1.0", path.string()});
    EXPECT_NEAR(clockAfter(gst, "Duration: "), c.seconds, 1e-6) << gst;
    EXPECT_NEAR(numberAfter(gst, "Sample rate: "), c.rate, 0) << gst;
    EXPECT_NEAR(numberAfter(gst, "Channels: "), 1, 0) << gst;
  }
}

}  // namespace
}  // namespace tavlo
