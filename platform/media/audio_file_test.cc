#include "platform/audio_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/dispatch.h"
#include "platform/media/mp4_util.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_disk.h"

namespace tavlo {
namespace {

using test::decoded48;
using test::ffprobe;
using test::rms;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02X ", v);
    s += b;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(AacConfig, ExplicitMonoHeAacIsBuiltAndRead) {
  struct Case {
    int rate, core;
    const char* bytes;
  } cases[] = {{48000, 24000, "13 08 56 E5 9D 48 00"}, {32000, 16000, "14 08 56 E5 AD 48 00"}};
  for (auto& c : cases) {
    auto config = heAacConfig(c.rate, c.core);
    EXPECT_EQ(hex(config), c.bytes);
    auto parsed = parsedAacConfig(config.data(), config.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->objectType, 5);
    EXPECT_TRUE(parsed->sbr);
    EXPECT_FALSE(parsed->ps);
    EXPECT_EQ(parsed->coreRate, c.core);
    EXPECT_EQ(parsed->outputRate, c.rate);
    EXPECT_EQ(parsed->channels, 1);
  }
}

TEST(AacConfig, OtherSignallingsParse) {
  struct Case {
    std::vector<uint8_t> bytes;
    int objectType, outputRate, channels;
    bool ps;
  } cases[] = {
      {{0x13, 0x08}, 2, 24000, 1, false},              // implicit SBR: reads as LC
      {{0x2B, 0x09, 0x88, 0x00}, 5, 48000, 1, false},  // hierarchical HE-AAC
      {{0x11, 0x90}, 2, 48000, 2, false},              // AAC-LC stereo
      {{0xEB, 0x09, 0x88, 0x00}, 29, 48000, 1, true},  // hierarchical HE-AAC v2
  };
  for (auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    auto parsed = parsedAacConfig(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->objectType, c.objectType);
    EXPECT_EQ(parsed->outputRate, c.outputRate);
    EXPECT_EQ(parsed->channels, c.channels);
    EXPECT_EQ(parsed->ps, c.ps);
  }
  EXPECT_FALSE(parsedAacConfig(nullptr, 0));
}

// Writes a top-level box of `size` bytes (header included).
void box(std::string& out, const char* type, uint32_t size) {
  for (int i = 3; i >= 0; --i) out.push_back(char((size >> (8 * i)) & 0xff));
  out.append(type, 4);
  out.append(size - 8, '\0');
}

TEST(CompleteMp4Bytes, EndsAfterTheLastWholeFragment) {
  ScratchDir dir("mp4");
  std::string whole;
  box(whole, "ftyp", 24);
  box(whole, "moov", 100);
  box(whole, "moof", 50);
  box(whole, "mdat", 400);  // ends at 574
  box(whole, "moof", 50);
  box(whole, "mdat", 300);  // ends at 924
  struct Case {
    const char* what;
    size_t keep;
    int64_t expected;
  } cases[] = {
      {"intact", whole.size(), 924},           {"cut inside the last mdat", 800, 574},
      {"cut inside the last moof", 600, 574},  {"moof without its mdat", 624, 574},
      {"cut inside an mdat header", 628, 574}, {"only the header boxes", 124, 124},
      {"cut inside the moov", 60, 24},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = dir / "f.m4a";
    std::ofstream(path, std::ios::binary).write(whole.data(), std::streamsize(c.keep));
    EXPECT_EQ(completeMp4Bytes(path), c.expected);
  }
  // Not an MPEG-4 file: left to its own demuxer, whole.
  std::ofstream(dir / "x.wav", std::ios::binary) << std::string(77, 'R');
  EXPECT_EQ(completeMp4Bytes(dir / "x.wav"), 77);
  EXPECT_EQ(completeMp4Bytes(dir / "missing"), 0);
}

// Feeds `samples` (mono, `rate`) to a writer in 100 ms buffers, waiting
// while its input is busy.
void feed(AssetWriterInput& input, const std::vector<float>& samples, double rate) {
  const size_t step = size_t(rate / 10);
  for (size_t at = 0; at < samples.size(); at += step) {
    size_t n = std::min(step, samples.size() - at);
    PcmBuffer pcm(AudioFormat{rate, 1, false}, uint32_t(n));
    std::copy(samples.begin() + long(at), samples.begin() + long(at + n), pcm.channel(0));
    pcm.setFrameLength(uint32_t(n));
    auto sb = SampleBuffer::make(pcm.format(), int64_t(n), MediaTime{1, int32_t(rate)},
                                 MediaTime{int64_t(at), int32_t(rate)});
    ASSERT_TRUE(sb && sb->attach(pcm));
    while (!input.readyForMoreData()) usleep(1000);
    ASSERT_TRUE(input.append(*sb));
  }
}

bool finished(AssetWriter& writer) {
  auto done = std::make_shared<Semaphore>();
  writer.finish([done] { done->signal(); });
  return done->wait(30) && writer.status() == WriterStatus::completed;
}

// Index of the first sample louder than `threshold`.
size_t onset(const std::vector<float>& s, float threshold) {
  for (size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > threshold) return i;
  return s.size();
}

TEST(AssetWriter, FinishedFileIsMonoHeAacOfTheWrittenLength) {
  ScratchDir dir("writer");
  // 0.5 s of silence, then a tone; an odd length to see the last frame.
  const size_t frames = 2 * 48000 + 24001;
  std::vector<float> samples(24000, 0.0f);
  auto tone = test::sine(1000, 0.3, double(frames - 24000) / 48000, 48000);
  samples.insert(samples.end(), tone.begin(), tone.end());
  ASSERT_EQ(samples.size(), frames);

  for (int rate : {48000, 32000}) {
    SCOPED_TRACE(rate);
    // Not "t" + std::to_string(rate): GCC 12 at -O3 warns falsely about it.
    auto path = dir / std::string("t").append(std::to_string(rate)).append(".m4a");
    auto writer = AssetWriter::make(path);
    ASSERT_TRUE(writer);
    writer->setFragmentInterval(MediaTime{1, 1});
    AudioSettings settings;
    settings.sampleRate = rate;
    auto input = AssetWriterInput::make(settings);
    ASSERT_TRUE(input && writer->canAdd(*input));
    writer->add(input);
    ASSERT_TRUE(writer->startWriting()) << writer->errorDescription();
    feed(*input, samples, 48000);
    input->markFinished();
    ASSERT_TRUE(finished(*writer)) << writer->errorDescription();

    auto probe = ffprobe(path);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "aac");
    EXPECT_EQ(probe->profile, "HE-AAC");
    EXPECT_EQ(probe->sampleRate, rate);
    EXPECT_EQ(probe->channels, 1);
    EXPECT_NEAR(probe->duration, double(frames) / 48000, 0.001);
    EXPECT_NEAR(probe->bitRate, 16000, 3000);

    auto asset = Asset::open(path);
    ASSERT_EQ(asset->audioTracks().size(), 1u);
    const AssetTrack& track = asset->audioTracks()[0];
    EXPECT_EQ(track.formats[0].formatID, kFormatHEAAC);
    EXPECT_EQ(track.formats[0].sampleRate, rate);
    EXPECT_EQ(track.formats[0].channels, 1u);
    EXPECT_NEAR(asset->duration(), double(frames) / 48000, 0.001);
    EXPECT_NEAR(track.estimatedDataRate, 16000, 3000);

    auto decoded = decoded48(path);
    ASSERT_TRUE(decoded);
    // 32 kHz goes through two resamplers: a frame either way is rounding.
    EXPECT_NEAR(double(decoded->size()), double(frames), rate == 48000 ? 1 : 2);
    EXPECT_NEAR(double(decoded->size()) / 48000, asset->duration(), 0.001);
    // The priming is gone: the tone starts where it was written.
    EXPECT_NEAR(double(onset(*decoded, 0.1f)), 24000, 96);
    EXPECT_LT(rms(*decoded, 0, 23000), 0.01);
    EXPECT_NEAR(20 * std::log10(rms(*decoded, 30000, frames - 2000) / (0.3 / std::sqrt(2))), 0,
                1.5);
    if (rate == 48000) {
      // FFmpeg's command line, which applies the edit list at the start of an
      // ordinary file, agrees sample for sample: nothing moved.
      auto r = test::runProgram(
          {"/usr/bin/ffmpeg", "-v", "error", "-i", path.string(), "-f", "f32le", "-"});
      ASSERT_EQ(r.status, 0);
      std::vector<float> theirs(r.out.size() / sizeof(float));
      std::memcpy(theirs.data(), r.out.data(), theirs.size() * sizeof(float));
      ASSERT_GE(theirs.size(), decoded->size());
      float worst = 0;
      for (size_t i = 0; i < decoded->size(); ++i)
        worst = std::max(worst, std::fabs((*decoded)[i] - theirs[i]));
      EXPECT_LT(worst, 1e-4f);
    }
  }
}

// A writer for `path` with fragments of `fragmentSeconds`, writing.
AssetWriterPtr startedWriter(const std::filesystem::path& path, AssetWriterInputPtr& input,
                             int64_t fragmentSeconds) {
  auto writer = AssetWriter::make(path);
  if (!writer) return nullptr;
  writer->setFragmentInterval(MediaTime{fragmentSeconds, 1});
  input = AssetWriterInput::make(AudioSettings{});
  writer->add(input);
  return writer->startWriting() ? writer : nullptr;
}

// Waits until the file at `path` holds at least `bytes` and has stopped
// growing for a while.
void settled(const std::filesystem::path& path, uintmax_t bytes = 0) {
  std::error_code ec;
  uintmax_t size = 0;
  for (int still = 0; still < 20 || size < bytes; usleep(10000)) {
    uintmax_t now = std::filesystem::file_size(path, ec);
    still = now == size ? still + 1 : 0;
    size = now;
  }
}

// Our reader takes `seconds` from the file (to the fragment's end), and so
// does ffprobe, which counts the encoder's priming in a fragmented file.
void expectReadable(const std::filesystem::path& path, double seconds) {
  auto decoded = decoded48(path);
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(double(decoded->size()) / 48000, seconds, 0.05);
  auto probe = ffprobe(path);
  ASSERT_TRUE(probe) << "ffprobe refuses the file";
  EXPECT_GE(probe->duration, seconds - 0.01);
  EXPECT_LE(probe->duration, seconds + 0.2);
}

// The fragments a writer had completed when the disk filled stay on disk,
// and the file is cut back to them, so that every reader takes it.
TEST(AssetWriter, AFullDiskFailsTheWriterAndKeepsTheCompleteFragments) {
  test::SmallDisk disk(16 * 1024);
  TAVLO_NEED_SMALL_DISK(disk);
  auto path = disk / "full.m4a";
  AssetWriterInputPtr input;
  auto writer = startedWriter(path, input, 1);
  ASSERT_TRUE(writer);
  // 100 ms buffers of a tone, until the writer fails (16 KB hold about 7 s).
  auto tone = test::sine(1000, 0.3, 0.1, 48000);
  int64_t at = 0;
  while (writer->status() == WriterStatus::writing && at < 60 * 48000) {
    PcmBuffer pcm(AudioFormat{48000, 1, false}, 4800);
    std::copy(tone.begin(), tone.end(), pcm.channel(0));
    pcm.setFrameLength(4800);
    auto sb = SampleBuffer::make(pcm.format(), 4800, MediaTime{1, 48000}, MediaTime{at, 48000});
    ASSERT_TRUE(sb && sb->attach(pcm));
    if (input->append(*sb)) at += 4800;
    usleep(1000);
  }
  ASSERT_EQ(writer->status(), WriterStatus::failed);
  EXPECT_EQ(writer->errorDescription(), "No space left on device");
  EXPECT_FALSE(input->readyForMoreData());
  settled(path);

  auto size = std::filesystem::file_size(path);
  EXPECT_EQ(int64_t(size), completeMp4Bytes(path));
  auto decoded = decoded48(path);
  ASSERT_TRUE(decoded);
  // Whole fragments of 1 s, at least three.
  double seconds = double(decoded->size()) / 48000;
  EXPECT_GE(seconds, 3);
  EXPECT_NEAR(seconds, std::round(seconds), 0.05);
  EXPECT_GT(rms(*decoded, 4800, decoded->size() - 4800), 0.15);
  expectReadable(path, std::round(seconds));
}

// A finish that finds no room keeps the fragmented file: whole when only the
// ordinary copy did not fit, up to its last complete fragment when the last
// fragment did not either. The copy's temporary file goes.
TEST(AssetWriter, AFinishWithoutRoomKeepsTheFragmentedFile) {
  struct Case {
    const char* name;
    int64_t free;  // bytes left free before the finish
    std::string error;
    double seconds;  // what the file then holds
  } cases[] = {
      {"room for the last fragment only", 12 * 1024,
       "can't write the ordinary copy of @ (No space left on device): the fragmented file stays "
       "in place",
       8},
      {"no room at all", 0,
       "can't finish @ (No space left on device): the fragmented file stays, up to its last "
       "complete fragment",
       5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmallDisk disk(64 * 1024);
    TAVLO_NEED_SMALL_DISK(disk);
    auto path = disk / "me.m4a";
    AssetWriterInputPtr input;
    auto writer = startedWriter(path, input, 5);
    ASSERT_TRUE(writer);
    feed(*input, test::sine(1000, 0.3, 8, 48000), 48000);
    settled(path, 8000);  // the first fragment is on disk, the rest in memory
    ASSERT_TRUE(disk.leaveFree(c.free));
    EXPECT_FALSE(finished(*writer));
    std::string error = c.error;
    error.replace(error.find('@'), 1, path.string());
    EXPECT_EQ(writer->errorDescription(), error);

    for (auto& entry : std::filesystem::directory_iterator(disk.path()))
      EXPECT_EQ(entry.path().filename().string().find(".me.m4a"), std::string::npos)
          << entry.path();
    EXPECT_EQ(int64_t(std::filesystem::file_size(path)), completeMp4Bytes(path));
    expectReadable(path, c.seconds);
  }
}

TEST(AssetWriter, CreationAndStartFailures) {
  std::string error;
  EXPECT_FALSE(AssetWriter::make("/nonexistent-dir/x.m4a", &error));
  EXPECT_FALSE(error.empty());

  ScratchDir dir("writer");
  auto writer = AssetWriter::make(dir / "a.m4a");
  ASSERT_TRUE(writer);
  AudioSettings stereo;
  stereo.channels = 2;
  AudioSettings odd;
  odd.sampleRate = 22050;
  EXPECT_FALSE(writer->canApply(stereo));
  EXPECT_FALSE(writer->canApply(odd));
  EXPECT_TRUE(writer->canApply(AudioSettings{}));
  // Without an input, writing cannot start.
  EXPECT_FALSE(writer->startWriting());
  EXPECT_EQ(writer->status(), WriterStatus::failed);
}

TEST(AssetWriter, FaultsForTests) {
  ScratchDir dir("writer");
  AudioSettings at48, at32;
  at32.sampleRate = 32000;
  setWriterFaults({.refuse48000 = true});
  auto writer = AssetWriter::make(dir / "a.m4a");
  EXPECT_FALSE(writer->canApply(at48));
  EXPECT_TRUE(writer->canApply(at32));

  setWriterFaults({.failStart48000 = true});
  writer->add(AssetWriterInput::make(at48));
  EXPECT_FALSE(writer->startWriting());
  EXPECT_FALSE(writer->errorDescription().empty());

  setWriterFaults({.busy = true});
  auto busy = AssetWriter::make(dir / "b.m4a");
  auto input = AssetWriterInput::make(at48);
  busy->add(input);
  ASSERT_TRUE(busy->startWriting());
  EXPECT_FALSE(input->readyForMoreData());
  setWriterFaults({});
  EXPECT_TRUE(input->readyForMoreData());
  busy->cancel();
  EXPECT_EQ(busy->status(), WriterStatus::cancelled);
  EXPECT_FALSE(input->readyForMoreData());
}

// ---------------------------------------------------------------------------
// Files written before our own fragmented writer (libavformat's muxer), kept
// in testdata/: they are still read to the sample.

std::filesystem::path oldFile(const std::string& name) {
  return std::filesystem::path(TAVLO_SOURCE_DIR) / "platform/media/testdata" / name;
}

TEST(EarlierFiles, AreReadToTheSample) {
  struct Case {
    const char* name;
    const char* what;
    size_t frames;  // at 48 kHz: the written length, to the fragment's end
    size_t onset;   // where the tone was written
    int rate;
  } cases[] = {
      {"crashed48.m4a", "fragmented, 1 s fragments, left by a crash", 144446, 24000, 48000},
      {"crashed32.m4a", "the same at 32 kHz", 146013, 24000, 32000},
      {"closed48.m4a", "fragmented, closed whole: the ordinary copy found no room", 148322, 36000,
       48000},
      {"finished48.m4a", "finished: our ordinary file", 120124, 12000, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = oldFile(c.name);
    auto asset = Asset::open(path);
    ASSERT_EQ(asset->audioTracks().size(), 1u) << asset->error();
    const AssetTrack& track = asset->audioTracks()[0];
    EXPECT_EQ(track.formats[0].formatID, kFormatHEAAC);
    EXPECT_EQ(track.formats[0].sampleRate, c.rate);
    EXPECT_EQ(track.formats[0].channels, 1u);
    EXPECT_NEAR(asset->duration(), double(c.frames) / 48000, 1e-6);
    auto decoded = decoded48(path);
    ASSERT_TRUE(decoded);
    // 32 kHz is resampled to 48: a frame either way is rounding.
    EXPECT_NEAR(double(decoded->size()), double(c.frames), c.rate == 48000 ? 0 : 1);
    EXPECT_NEAR(double(onset(*decoded, 0.1f)), double(c.onset), 48);
    EXPECT_LT(rms(*decoded, 0, c.onset - 480), 0.01);
  }
}

// A power cut inside a fragment's write: the file reads up to the fragment
// before, as today's files did.
TEST(EarlierFiles, ATornFragmentIsLeftOut) {
  ScratchDir dir("earlier");
  auto path = dir / "torn.m4a";
  std::filesystem::copy_file(oldFile("crashed48.m4a"), path);
  const auto size = std::filesystem::file_size(path);
  // The last fragment starts at 5430; its media data at 5622.
  for (uintmax_t keep : {size - 1, uintmax_t(5622 + 100), uintmax_t(5500)}) {
    SCOPED_TRACE(keep);
    std::filesystem::resize_file(path, keep);
    EXPECT_EQ(completeMp4Bytes(path), 5430);
    auto decoded = decoded48(path);
    ASSERT_TRUE(decoded);
    // Two fragments: 50 packets of 1024 core ticks, less the priming.
    EXPECT_EQ(decoded->size(), size_t(50 * 1024 - 2529) * 2);
  }
}

// ---------------------------------------------------------------------------
// Reading files of other makers

TEST(AudioFile, ReadsCommonFormatsToTheirExactLength) {
  ScratchDir dir("formats");
  auto stereo = dir / "src.wav";
  {
    auto l = test::speechLike(1.0, 48000, 3);
    std::vector<float> inter;
    for (float v : l) {
      inter.push_back(v);
      inter.push_back(-v);
    }
    ASSERT_TRUE(test::writeWav(stereo, inter, 48000, 2));
  }
  // frames: what FFmpeg's own decoder makes of the file, when it is not the
  // source's second (AAC in ADTS frames carries its priming).
  struct Case {
    const char* name;
    std::vector<std::string> ffmpegArgs;  // empty: the source itself
    double rate;
    uint32_t channels;
    uint32_t formatID;
    bool exact = true;
  } cases[] = {
      {"src.wav", {}, 48000, 2, kFormatLinearPCM},
      {"m44.flac", {"-ac", "1", "-ar", "44100"}, 44100, 1, fourCC("flac")},
      {"s.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 48000, 2, fourCC(".mp3")},
      {"lc.m4a", {"-c:a", "aac", "-b:a", "64k"}, 48000, 2, kFormatAAC},
      {"m16.wav", {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"}, 16000, 1, kFormatLinearPCM},
      {"s.aiff", {}, 48000, 2, kFormatLinearPCM},
      {"s.w64", {"-c:a", "pcm_s24le"}, 48000, 2, kFormatLinearPCM},
      {"rf.wav", {"-rf64", "always", "-c:a", "pcm_f32le"}, 48000, 2, kFormatLinearPCM},
      {"s.caf", {"-c:a", "pcm_s16le"}, 48000, 2, kFormatLinearPCM},
      {"v.ogg", {"-c:a", "libvorbis"}, 48000, 2, fourCC("????")},
      {"o.opus", {"-c:a", "libopus"}, 48000, 2, fourCC("opus")},
      // AAC-LC below 32 kHz: only the decoder says that no SBR doubles it.
      {"low.m4a", {"-ac", "1", "-ar", "16000", "-c:a", "aac"}, 16000, 1, kFormatAAC},
      {"lc.aac", {"-c:a", "aac", "-f", "adts"}, 48000, 2, kFormatAAC, false},
      {"id3.aac", {"-c:a", "aac", "-f", "adts", "-write_id3v2", "1"}, 48000, 2, kFormatAAC, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / c.name;
    if (c.name != std::string("src.wav")) {
      std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i",
                                       stereo.string()};
      argv.insert(argv.end(), c.ffmpegArgs.begin(), c.ffmpegArgs.end());
      argv.push_back(path.string());
      ASSERT_EQ(test::runProgram(argv).status, 0);
    }
    int64_t frames = int64_t(c.rate);
    if (!c.exact) {
      auto r = test::runProgram(
          {"/usr/bin/ffmpeg", "-v", "error", "-i", path.string(), "-f", "f32le", "-ac", "1", "-"});
      ASSERT_EQ(r.status, 0);
      frames = int64_t(r.out.size() / sizeof(float));
    }
    std::string error;
    auto file = AudioFile::openForReading(path, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->processingFormat(), (AudioFormat{c.rate, c.channels, false}));
    EXPECT_EQ(file->length(), frames);
    auto buf = PcmBuffer::make(file->processingFormat(), 4000);
    int64_t total = 0;
    while (file->read(*buf) && buf->frameLength() > 0) total += buf->frameLength();
    EXPECT_EQ(total, frames);
    EXPECT_EQ(file->framePosition(), total);

    auto asset = Asset::open(path);
    ASSERT_EQ(asset->audioTracks().size(), 1u);
    const StreamDescription& d = asset->audioTracks()[0].formats[0];
    EXPECT_EQ(d.formatID, c.formatID);
    EXPECT_EQ(d.sampleRate, c.rate);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_NEAR(asset->duration(), double(frames) / c.rate, 0.001);
    auto decoded = decoded48(path);
    ASSERT_TRUE(decoded);
    EXPECT_NEAR(double(decoded->size()), double(frames) * 48000 / c.rate, 1);
  }
}

// Every sample format comes out as the same float samples, channel by channel.
TEST(AudioFile, ConvertsEachSampleFormatPerChannel) {
  ScratchDir dir("sampleformats");
  auto src = dir / "src.wav";
  auto left = test::sine(440, 0.5, 0.1, 48000);
  std::vector<float> interleaved;
  for (float v : left) {
    interleaved.push_back(v);
    interleaved.push_back(-0.5f * v);
  }
  ASSERT_TRUE(test::writeWav(src, interleaved, 48000, 2));
  struct Case {
    const char* codec;
    float tolerance;
  } cases[] = {{"pcm_u8", 1.0f / 64}, {"pcm_s16le", 1e-4f}, {"pcm_s24le", 1e-6f},
               {"pcm_s32le", 1e-6f},  {"pcm_f32le", 0.0f},  {"pcm_f64le", 1e-7f}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.codec);
    auto path = dir / (std::string(c.codec) + ".wav");
    ASSERT_EQ(test::runProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", src.string(), "-c:a",
                                c.codec, path.string()})
                  .status,
              0);
    auto file = AudioFile::openForReading(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->processingFormat(), (AudioFormat{48000, 2, false}));
    PcmBuffer buf(file->processingFormat(), 4800);
    ASSERT_TRUE(file->read(buf));
    ASSERT_EQ(buf.frameLength(), 4800u);
    for (size_t i = 0; i < 4800; i += 7) {
      ASSERT_NEAR(buf.channel(0)[i], left[i], c.tolerance) << i;
      ASSERT_NEAR(buf.channel(1)[i], -0.5f * left[i], c.tolerance) << i;
    }
  }
}

TEST(AudioFile, ReadsAFrameCountAtATime) {
  ScratchDir dir("count");
  auto path = dir / "a.wav";
  auto s = test::sine(440, 0.5, 0.1, 48000);
  ASSERT_TRUE(test::writeWav(path, s, 48000, 1));
  auto file = AudioFile::openForReading(path);
  ASSERT_TRUE(file);
  PcmBuffer buf(file->processingFormat(), 4800);
  ASSERT_TRUE(file->read(buf, 1000));
  EXPECT_EQ(buf.frameLength(), 1000u);
  EXPECT_FLOAT_EQ(buf.channel(0)[999], s[999]);
  ASSERT_TRUE(file->read(buf));
  EXPECT_EQ(buf.frameLength(), 3800u);
  EXPECT_FLOAT_EQ(buf.channel(0)[0], s[1000]);
  ASSERT_TRUE(file->read(buf));
  EXPECT_EQ(buf.frameLength(), 0u);
  PcmBuffer wrong(AudioFormat{44100, 1, false}, 10);
  EXPECT_FALSE(file->read(wrong));
}

TEST(AudioFile, UnreadableFiles) {
  ScratchDir dir("bad");
  std::ofstream(dir / "junk.m4a") << "not audio at all";
  // Formats no reader of ours takes: they fail like junk, saying so.
  auto wav = dir / "src.wav";
  ASSERT_TRUE(test::writeWav(wav, test::sine(440, 0.5, 0.5, 48000), 48000, 1));
  for (auto [name, codec] : {std::pair{"alac.m4a", "alac"}, std::pair{"opus.webm", "libopus"}})
    ASSERT_EQ(test::runProgram({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-c:a",
                                codec, (dir / name).string()})
                  .status,
              0);
  for (auto path : {dir / "missing.m4a", dir / "junk.m4a", dir / "alac.m4a", dir / "opus.webm"}) {
    SCOPED_TRACE(path.filename().string());
    std::string error;
    EXPECT_FALSE(AudioFile::openForReading(path, &error));
    if (path.filename() == "missing.m4a")
      EXPECT_EQ(error, "no such file");
    else
      EXPECT_NE(error.find("not a format this build reads"), std::string::npos) << error;
    auto asset = Asset::open(path);
    EXPECT_TRUE(asset->audioTracks().empty());
    EXPECT_TRUE(std::isnan(asset->duration()));
    EXPECT_FALSE(AssetReader::make(asset));
  }
}

}  // namespace
}  // namespace tavlo
