// A fragmented MPEG-4 audio file written into a file descriptor of our own:
// the head with the first fragment, then one movie fragment (moof, mdat) per
// cut, each written in one piece and synced to disk, so that a crash leaves
// every cut fragment readable. After each cut the head's duration is brought
// up to what the fragments play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/mp4_write.h"

namespace tavlo {

class FragmentWriter {
 public:
  FragmentWriter() = default;
  ~FragmentWriter() { release(); }
  FragmentWriter(const FragmentWriter&) = delete;
  FragmentWriter& operator=(const FragmentWriter&) = delete;

  // Writes `track` into `fd` (owned afterwards), which must be empty. Nothing
  // reaches the file before the first cut: a file cut short before it is
  // empty rather than a head without audio.
  void open(int fd, const Mp4Track& track);
  // Adds a packet to the fragment being gathered.
  void write(const uint8_t* data, uint32_t size, uint32_t duration);
  // Writes the gathered packets as one fragment and syncs it. After a
  // failure the file ends after the last fragment that was written whole.
  bool cut(std::string* error);
  // Bytes of the file up to the end of the last cut fragment.
  int64_t bytesOnDisk() const { return end_; }
  // Packets gathered since the last cut.
  size_t uncut() const { return packets_.size(); }
  void release();

 private:
  int fd_ = -1;
  FragmentedHead head_;  // written with the first fragment
  uint64_t priming_ = 0;
  std::vector<FragmentPacket> packets_;
  std::vector<uint8_t> data_;  // their bytes
  uint32_t sequence_ = 0;
  uint64_t time_ = 0;  // media time of the fragment being gathered
  int64_t end_ = 0;
};

}  // namespace tavlo
