#include "platform/media/mp4_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/media/mp4_track.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/run.h"
#include "tests/support/scratch_dir.h"

namespace tavlo {
namespace {

// ffprobe's list of a file's packets, one line each: the `entries` asked
// for, in ffprobe's order (pts, duration, size, pos, data_hash).
std::string packets(const std::filesystem::path& file, const std::string& entries,
                    const std::string& interval = "") {
  std::vector<std::string> argv = {"/usr/bin/ffprobe",  "-v",    "error",
                                   "-show_data_hash",   "CRC32", "-show_entries",
                                   "packet=" + entries, "-of",   "csv=p=0"};
  if (!interval.empty()) argv.insert(argv.end(), {"-read_intervals", interval});
  argv.push_back(file.string());
  auto r = test::runProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  // A packet with side data (the priming to skip) has its line broken there.
  for (size_t at; (at = r.out.find(",\n,")) != std::string::npos;) r.out.erase(at, 2);
  return r.out;
}

// Where each moof+mdat pair of a fragmented file ends, by its top-level boxes.
std::vector<int64_t> fragmentEnds(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<int64_t> ends;
  int64_t at = 0;
  unsigned char h[8];
  while (in.seekg(at) && in.read(reinterpret_cast<char*>(h), 8)) {
    int64_t size = int64_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    if (std::string(reinterpret_cast<char*>(h + 4), 4) == "mdat") ends.push_back(at + size);
    at += size;
  }
  return ends;
}

class FragmentedSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3.3 s of AAC in 1 s fragments, by FFmpeg's own muxer: the packets'
    // sizes are in the track runs, the last run carries durations too.
    ASSERT_EQ(test::runTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "sine=f=440:d=3.3:r=44100", "-c:a", "aac", "-b:a", "32k", "-movflags",
                             "+empty_moov+default_base_moof+delay_moov", "-frag_duration",
                             "1000000", src.string()}),
              0);
    // What a writer would have noted: each fragment's end, and the packets
    // up to it (counted by ffprobe's positions).
    std::istringstream lines(packets(src, "pts,duration,size,pos"));
    std::vector<int64_t> positions;
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string s; std::getline(fields, s, ',');) f.push_back(s);
      positions.push_back(std::stoll(f[3]));
    }
    total = positions.size();
    for (int64_t end : fragmentEnds(src)) {
      uint64_t n = 0;
      while (n < positions.size() && positions[n] < end) ++n;
      expected.push_back({end, n});
    }
    ASSERT_EQ(expected.size(), 4u);
    ASSERT_EQ(expected.back().packets, total);
    track.timescale = 44100;
    track.bitRate = 32000;
    track.priming = 1024;
    track.config = {0x12, 0x08};  // AAC-LC, 44.1 kHz, mono
  }

  ScratchDir dir{"mp4write"};
  std::filesystem::path src = dir / "frag.m4a", dst = dir / "out.m4a";
  std::vector<FragmentEnd> expected;
  uint64_t total = 0;
  Mp4Track track;
};

TEST_F(FragmentedSource, OrdinaryFileHoldsTheSamePackets) {
  std::string error;
  ASSERT_TRUE(writeOrdinaryMp4(src, dst, track, expected, total, &error)) << error;
  std::string before = packets(src, "size,data_hash"), after = packets(dst, "size,data_hash");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), int64_t(total));
  EXPECT_EQ(after, before);
  // The edit list trims the priming: the file lasts as long as the packets
  // do, less the priming.
  auto probe = test::ffprobe(dst);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codec, "aac");
  EXPECT_EQ(probe->sampleRate, 44100);
  EXPECT_EQ(probe->channels, 1);
  EXPECT_NEAR(probe->duration, (double(total) * 1024 - 1024) / 44100, 0.05);
}

TEST_F(FragmentedSource, WhatTheWriterNotedMustMatch) {
  struct Case {
    const char* what;
    std::function<void(std::vector<FragmentEnd>&, uint64_t&)> change;
    const char* error;
  } cases[] = {
      {"one packet more written", [](auto&, uint64_t& n) { ++n; },
       "the fragmented file lost packets"},
      {"a fragment more written",
       [](auto& e, uint64_t& n) {
         e.push_back({e.back().end + 100, ++n});
       },
       "the fragmented file lost packets"},
      {"a fragment ends elsewhere", [](auto& e, uint64_t&) { e[1].end += 1; },
       "the fragmented file does not hold the packets that were written"},
      {"a fragment holds another count", [](auto& e, uint64_t&) { e[0].packets -= 1; },
       "the fragmented file does not hold the packets that were written"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = expected;
    uint64_t n = total;
    c.change(e, n);
    std::string error;
    EXPECT_FALSE(writeOrdinaryMp4(src, dst, track, e, n, &error));
    EXPECT_EQ(error, c.error);
  }
  // A media data box cut short, or a track run saying more than it holds.
  auto size = std::filesystem::file_size(src);
  std::filesystem::resize_file(src, uint64_t(expected[2].end) + 20);
  std::string error;
  EXPECT_FALSE(writeOrdinaryMp4(src, dst, track, expected, total, &error));
  EXPECT_EQ(error, "the fragmented file does not hold the packets that were written");
  std::filesystem::resize_file(src, size);
  EXPECT_FALSE(writeOrdinaryMp4(dir / "missing.m4a", dst, track, expected, total, &error));
  EXPECT_NE(error.find("can't reopen the fragmented file"), std::string::npos);
}

// A file past 4 GiB, without writing its gigabytes: the packets lie in a
// hole of a sparse file, and a real reader finds the last ones by their
// 64-bit offsets behind a 64-bit media data box.
TEST(Mp4Write, OffsetsPastFourGigabytes) {
  ScratchDir dir("mp4big");
  auto path = dir / "big.m4a";
  const uint32_t big = 1000000000;  // the largest packets FFmpeg's reader takes are 1 GiB
  const uint64_t payload = 5 * uint64_t(big) + 200;
  auto walk = [&](const PacketVisitor& packet, std::string*) {
    for (int i = 0; i < 5; ++i) packet(big, 1024);
    packet(100, 1024);
    packet(100, 1000);
    return true;
  };
  Mp4Track track;
  track.timescale = 24000;
  track.bitRate = 16000;
  track.config = {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x00};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto head = mp4Head(payload);
  ASSERT_EQ(head.size(), kMp4HeadBytes);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  std::string error;
  bool ok = writeMovieBox(fd, kMp4HeadBytes + payload, track, kMp4HeadBytes, walk, &error);
  ::close(fd);
  ASSERT_TRUE(ok) << error;

  // The last two packets, read after seeking to their time.
  std::string last = packets(path, "pts,duration,size,pos", "0.2134%+#2");
  const uint64_t at = kMp4HeadBytes + 5 * uint64_t(big);
  EXPECT_EQ(last, "5120,1024,100," + std::to_string(at) + "\n6144,1000,100," +
                      std::to_string(at + 100) + "\n");
  auto probe = test::ffprobe(path);
  ASSERT_TRUE(probe);
  EXPECT_NEAR(probe->duration, 7144.0 / 24000, 1e-6);

  // Our own reader follows the same 64-bit offsets.
  auto reader = Mp4AudioTrack::open(path, int64_t(std::filesystem::file_size(path)));
  ASSERT_TRUE(reader);
  std::vector<int64_t> offsets;
  for (Mp4AudioTrack::Packet p; reader->next(p);) offsets.push_back(p.offset);
  ASSERT_EQ(offsets.size(), 7u);
  EXPECT_EQ(offsets[5], int64_t(at));
  EXPECT_EQ(offsets[6], int64_t(at + 100));
  EXPECT_EQ(reader->mediaBytes(), int64_t(payload));
}

}  // namespace
}  // namespace tavlo
