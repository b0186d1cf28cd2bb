#include "platform/media/fragment_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tavlo {

void FragmentWriter::open(int fd, const Mp4Track& track) {
  release();
  fd_ = fd;
  head_ = fragmentedHead(track);
  priming_ = uint64_t(std::max<int64_t>(0, track.priming));
  packets_.clear();
  data_.clear();
  sequence_ = 0;
  time_ = 0;
  end_ = 0;
}

void FragmentWriter::write(const uint8_t* data, uint32_t size, uint32_t duration) {
  packets_.push_back({size, duration});
  data_.insert(data_.end(), data, data + size);
}

bool FragmentWriter::cut(std::string* error) {
  if (packets_.empty()) return true;
  std::vector<uint8_t> out = std::move(head_.bytes);
  head_.bytes.clear();
  std::vector<uint8_t> fragment = fragmentHead(sequence_ + 1, time_, packets_);
  out.insert(out.end(), fragment.begin(), fragment.end());
  out.insert(out.end(), data_.begin(), data_.end());
  // Keeps only whole fragments: a torn one makes some readers refuse the
  // whole file. Shrinking needs no room.
  auto failed = [&](int why) {
    if (::ftruncate(fd_, off_t(end_)) == 0) ::fdatasync(fd_);
    if (error) *error = std::strerror(why);
    return false;
  };
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::pwrite(fd_, out.data() + done, out.size() - done, off_t(end_ + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return failed(ENOSPC);
    done += size_t(n);
  }
  if (::fdatasync(fd_) != 0) return failed(errno);
  ++sequence_;
  end_ += int64_t(out.size());
  for (const FragmentPacket& p : packets_) time_ += p.duration;
  packets_.clear();
  data_.clear();
  // Only now that the fragment is on disk: the head never claims more than
  // the file holds. The next sync takes the new length along.
  const uint64_t played = time_ > priming_ ? std::min<uint64_t>(time_ - priming_, UINT32_MAX) : 0;
  const uint8_t field[4] = {uint8_t(played >> 24), uint8_t(played >> 16), uint8_t(played >> 8),
                            uint8_t(played)};
  for (uint64_t at : {head_.movieDurationAt, head_.trackDurationAt}) {
    if (::pwrite(fd_, field, 4, off_t(at)) != 4) {
      if (error) *error = std::strerror(errno ? errno : EIO);
      return false;
    }
  }
  return true;
}

void FragmentWriter::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tavlo
