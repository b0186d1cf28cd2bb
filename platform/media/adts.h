// An AAC stream in ADTS frames (a ".aac" file), read frame by frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace tavlo {

class AdtsStream {
 public:
  // Nothing when the file does not start (after an optional ID3v2 tag) with
  // two consecutive ADTS frames, or one that fills the file.
  static std::unique_ptr<AdtsStream> open(const std::filesystem::path& path);
  ~AdtsStream();
  AdtsStream(const AdtsStream&) = delete;
  AdtsStream& operator=(const AdtsStream&) = delete;

  struct Packet {
    int64_t offset = 0;
    uint32_t size = 0;  // the whole frame, its header included
  };
  // The next frame; false after the last whole frame.
  bool next(Packet& packet);
  bool read(const Packet& packet, uint8_t* into) const;
  void rewind() { at_ = first_; }

  // Whole frames in the file, their bytes, and the rate of the AAC core.
  int64_t frames() const { return frames_; }
  int64_t bytes() const { return bytes_; }
  int coreRate() const { return coreRate_; }

 private:
  AdtsStream() = default;
  // The frame at `at`, when a whole one lies there.
  bool frameAt(int64_t at, Packet& packet) const;

  int fd_ = -1;
  int64_t size_ = 0;
  int64_t first_ = 0;
  int64_t at_ = 0;
  int64_t frames_ = 0;
  int64_t bytes_ = 0;
  int coreRate_ = 0;
};

}  // namespace tavlo
