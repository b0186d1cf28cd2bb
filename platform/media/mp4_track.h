// The AAC track of an MPEG-4 audio file, read packet by packet straight from
// its sample tables on disk. A demuxer that loads the tables (FFmpeg's keeps
// tens of bytes per packet) needs memory in proportion to the file's length;
// this reader keeps a few small windows, whatever the length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/media/mp4_util.h"

namespace tavlo {

// Takes what our writer and common encoders produce: the first sound track
// that holds AAC in an 'mp4a' entry with at most one edit, ordinary or
// fragmented (or both). Files without one are left to other readers.
class Mp4AudioTrack {
 public:
  // Nothing when the file is not one this reader takes or its tables do not
  // add up. Only the first `limit` bytes of the file are read.
  static std::unique_ptr<Mp4AudioTrack> open(const std::filesystem::path& path, int64_t limit);
  ~Mp4AudioTrack();
  Mp4AudioTrack(const Mp4AudioTrack&) = delete;
  Mp4AudioTrack& operator=(const Mp4AudioTrack&) = delete;

  const std::vector<uint8_t>& config() const { return config_; }  // AudioSpecificConfig
  const AacConfig& aac() const { return aac_; }
  int32_t timescale() const { return timescale_; }
  // Media ticks before presentation starts (the encoder's priming).
  int64_t skip() const { return skip_; }
  // Ticks presented from `skip` on.
  int64_t presented() const { return presented_; }
  int64_t mediaBytes() const { return bytes_; }

  struct Packet {
    int64_t offset = 0;
    uint32_t size = 0;
    int64_t dts = 0;  // media ticks
    uint32_t duration = 0;
  };
  // The next packet in decode order; false at the end of the readable part.
  bool next(Packet& packet);
  // Reads a packet's bytes into `into` (at least packet.size bytes).
  bool read(const Packet& packet, uint8_t* into) const;
  // Back to the first packet.
  void rewind();

  struct Tables;

 private:
  Mp4AudioTrack() = default;
  int fd_ = -1;
  std::vector<uint8_t> config_;
  AacConfig aac_;
  int32_t timescale_ = 0;
  int64_t skip_ = 0;
  int64_t presented_ = 0;
  int64_t bytes_ = 0;
  std::unique_ptr<Tables> tables_;
};

}  // namespace tavlo
