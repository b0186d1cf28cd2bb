// The "ipod" (m4a) muxer of libavformat writing a fragmented movie into a
// file descriptor of our own, so that each fragment can be synced to disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVIOContext;

namespace tavlo {

class FragmentMuxer {
 public:
  FragmentMuxer() = default;
  ~FragmentMuxer() { release(); }
  FragmentMuxer(const FragmentMuxer&) = delete;
  FragmentMuxer& operator=(const FragmentMuxer&) = delete;

  struct Stream {
    int coreRate = 0;
    int bitRate = 0;
    std::vector<uint8_t> config;
  };

  // Fragmented output into `fd` (owned afterwards).
  bool openFragmented(int fd, const Stream& stream, std::string* error);
  bool write(const uint8_t* data, int size, int64_t pts, int64_t duration, std::string* error);
  // Ends the current fragment and syncs it to disk.
  bool cut(std::string* error);
  // Bytes the fragmented file holds on disk (after a cut: up to the end of
  // that fragment).
  int64_t bytesOnDisk() const;
  bool close(std::string* error);
  void release();

 private:
  bool alloc(const Stream& stream, std::string* error);
  bool sync(std::string* error);
  static int writeFd(void* opaque, uint8_t* buf, int size);
  static int64_t seekFd(void* opaque, int64_t offset, int whence);

  AVFormatContext* ctx_ = nullptr;
  AVIOContext* pb_ = nullptr;
  int fd_ = -1;
  int cuts_ = 0;
  bool failed_ = false;
  int failedErrno_ = 0;
};

}  // namespace tavlo
