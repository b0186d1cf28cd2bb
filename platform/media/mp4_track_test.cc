#include "platform/media/mp4_track.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/audio_file.h"
#include "platform/dispatch.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tavlo {
namespace {

struct Packet {
  std::string bytes;
  int64_t duration = 0;  // FFmpeg leaves it 0 in fragments: unknown
  bool operator==(const Packet& o) const {
    return bytes == o.bytes && (duration == o.duration || duration == 0 || o.duration == 0);
  }
};

// The audio packets FFmpeg's own demuxer finds in the file.
std::vector<Packet> ffmpegPackets(const std::filesystem::path& path) {
  std::vector<Packet> out;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    if (ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      out.push_back(
          {std::string(reinterpret_cast<char*>(pkt->data), size_t(pkt->size)), pkt->duration});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return out;
}

std::vector<Packet> ourPackets(Mp4AudioTrack& track) {
  std::vector<Packet> out;
  Mp4AudioTrack::Packet p;
  int64_t dts = -1;
  while (track.next(p)) {
    std::string bytes(p.size, '\0');
    EXPECT_TRUE(track.read(p, reinterpret_cast<uint8_t*>(bytes.data())));
    if (dts >= 0) {
      EXPECT_EQ(p.dts, dts);  // packets follow one another
    }
    dts = p.dts + p.duration;
    out.push_back({bytes, p.duration});
  }
  return out;
}

int64_t fileSize(const std::filesystem::path& path) {
  return int64_t(std::filesystem::file_size(path));
}

// A fragmented file as a crashed recording leaves it: our writer's
// fragments, never finished.
void writeUnfinished(const std::filesystem::path& path, double seconds) {
  auto writer = AssetWriter::make(path);
  ASSERT_TRUE(writer);
  writer->setFragmentInterval(MediaTime{1, 1});
  auto input = AssetWriterInput::make(AudioSettings{});
  writer->add(input);
  ASSERT_TRUE(writer->startWriting());
  auto tone = test::sine(700, 0.3, seconds, 48000);
  const size_t step = 4800;
  for (size_t at = 0; at < tone.size(); at += step) {
    size_t n = std::min(step, tone.size() - at);
    PcmBuffer pcm(AudioFormat{48000, 1, false}, uint32_t(n));
    std::copy(tone.begin() + long(at), tone.begin() + long(at + n), pcm.channel(0));
    pcm.setFrameLength(uint32_t(n));
    auto sb = SampleBuffer::make(pcm.format(), int64_t(n), MediaTime{1, 48000},
                                 MediaTime{int64_t(at), 48000});
    ASSERT_TRUE(sb && sb->attach(pcm));
    while (!input->readyForMoreData()) usleep(1000);
    ASSERT_TRUE(input->append(*sb));
  }
  // Give the writer time to encode and cut its fragments, then stop it.
  for (int i = 0; i < 200 && fileSize(path) < 30000; ++i) usleep(10000);
  writer->cancel();
}

// The reader yields exactly FFmpeg's packets for the layouts that common
// encoders and our own writer produce, and declines the rest.
TEST(Mp4AudioTrack, ReadsThePacketsFfmpegReads) {
  ScratchDir dir("mp4track");
  auto wav = dir / "src.wav";
  ASSERT_TRUE(test::writeWav(wav, test::speechLike(3.3, 48000, 5), 48000, 1));
  auto ffmpeg = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", wav.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir / name).string());
    ASSERT_EQ(test::runProgram(argv).status, 0) << name;
  };
  ffmpeg("lc.m4a", {"-c:a", "aac", "-b:a", "48k"});
  ffmpeg("stereo.m4a", {"-ac", "2", "-ar", "44100", "-c:a", "aac"});
  ffmpeg("fast.m4a", {"-c:a", "aac", "-movflags", "+faststart"});
  ffmpeg("frag.mp4",
         {"-c:a", "aac", "-movflags", "+frag_keyframe+empty_moov", "-frag_duration", "500000"});
  ffmpeg("low.m4a", {"-ar", "16000", "-c:a", "aac"});
  ffmpeg("alac.m4a", {"-c:a", "alac"});
  ffmpeg("x.wav", {"-c:a", "pcm_s16le"});
  {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-i",
                                     wav.string(),
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=d=1:s=32x32",
                                     "-c:a",
                                     "aac",
                                     "-c:v",
                                     "mpeg4",
                                     (dir / "video.mp4").string()};
    ASSERT_EQ(test::runProgram(argv).status, 0);
  }
  writeUnfinished(dir / "ours-fragmented.m4a", 3.3);
  {
    auto writer = AssetWriter::make(dir / "ours.m4a");
    auto input = AssetWriterInput::make(AudioSettings{});
    writer->add(input);
    ASSERT_TRUE(writer->startWriting());
    auto s = test::speechLike(3.3, 48000, 5);
    PcmBuffer pcm(AudioFormat{48000, 1, false}, uint32_t(s.size()));
    std::copy(s.begin(), s.end(), pcm.channel(0));
    pcm.setFrameLength(uint32_t(s.size()));
    auto sb =
        SampleBuffer::make(pcm.format(), int64_t(s.size()), MediaTime{1, 48000}, MediaTime::zero());
    ASSERT_TRUE(sb && sb->attach(pcm) && input->append(*sb));
    input->markFinished();
    auto done = std::make_shared<Semaphore>();
    writer->finish([done] { done->signal(); });
    ASSERT_TRUE(done->wait(30) && writer->status() == WriterStatus::completed);
  }

  struct Case {
    const char* name;
    bool taken;
  } cases[] = {
      {"lc.m4a", true},
      {"stereo.m4a", true},
      {"fast.m4a", true},
      {"frag.mp4", true},
      {"ours.m4a", true},
      {"ours-fragmented.m4a", true},
      // An AAC-LC stream below 32 kHz may hide SBR: the decoder tells.
      {"low.m4a", true},
      {"alac.m4a", false},
      {"x.wav", false},
      // The sound track of a film.
      {"video.mp4", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / c.name;
    auto track = Mp4AudioTrack::open(path, fileSize(path));
    ASSERT_EQ(bool(track), c.taken);
    if (!track) continue;
    auto ours = ourPackets(*track);
    auto theirs = ffmpegPackets(path);
    ASSERT_FALSE(theirs.empty());
    EXPECT_TRUE(ours == theirs) << ours.size() << " packets against " << theirs.size();

    int64_t bytes = 0;
    for (auto& p : ours) bytes += int64_t(p.bytes.size());
    EXPECT_EQ(track->mediaBytes(), bytes);
    // Reading again after a rewind gives the same packets.
    track->rewind();
    EXPECT_TRUE(ourPackets(*track) == ours);
  }
}

// A crash in the middle of a fragment: the packets of every complete
// fragment, and nothing of the broken one.
TEST(Mp4AudioTrack, ACutFileReadsUpToItsLastWholeFragment) {
  ScratchDir dir("mp4cut");
  auto whole = dir / "whole.m4a";
  writeUnfinished(whole, 4.0);
  auto size = fileSize(whole);
  auto all = Mp4AudioTrack::open(whole, size);
  ASSERT_TRUE(all);
  auto every = ourPackets(*all);

  auto cut = dir / "cut.m4a";
  std::filesystem::copy_file(whole, cut);
  ASSERT_EQ(::truncate(cut.c_str(), size - 300), 0);
  int64_t limit = completeMp4Bytes(cut);
  ASSERT_GT(limit, 0);
  ASSERT_LT(limit, size - 300);
  auto track = Mp4AudioTrack::open(cut, limit);
  ASSERT_TRUE(track);
  auto kept = ourPackets(*track);
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), every.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), every.begin()));

  // FFmpeg agrees on a copy that ends where the whole boxes end.
  auto trimmed = dir / "trimmed.m4a";
  std::filesystem::copy_file(cut, trimmed);
  ASSERT_EQ(::truncate(trimmed.c_str(), limit), 0);
  EXPECT_TRUE(kept == ffmpegPackets(trimmed));
}

// A fragment that claims two billion empty packets is declined at once,
// not read into memory.
TEST(Mp4AudioTrack, DeclinesARunOfEmptyPackets) {
  ScratchDir dir("mp4empty");
  auto path = dir / "f.m4a";
  writeUnfinished(path, 2.0);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t tfhd = bytes.find("tfhd"), trun = bytes.find("trun");
  ASSERT_NE(tfhd, std::string::npos);
  ASSERT_NE(trun, std::string::npos);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char(v >> (24 - 8 * i));
  };
  // The track fragment's defaults: 1024 ticks, 0 bytes; the run: a data
  // offset and nothing per packet, 2^31 - 1 packets.
  put32(tfhd + 4, 0x020018);
  put32(tfhd + 12, 1024);
  put32(tfhd + 16, 0);
  put32(trun + 4, 0x000001);
  put32(trun + 8, 0x7fffffff);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  EXPECT_FALSE(Mp4AudioTrack::open(path, fileSize(path)));
}

}  // namespace
}  // namespace tavlo
