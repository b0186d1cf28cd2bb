#include "platform/media/adts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/media/mp4_util.h"

namespace tavlo {

namespace {

constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                          22050, 16000, 12000, 11025, 8000,  7350};

// The header's sampling index and frame length, when `h` (7 bytes) is one.
bool header(const uint8_t* h, int& rateIndex, uint32_t& length) {
  if (h[0] != 0xff || (h[1] & 0xf6) != 0xf0) return false;  // sync, layer 0
  rateIndex = (h[2] >> 2) & 0xf;
  length = uint32_t(h[3] & 3) << 11 | uint32_t(h[4]) << 3 | uint32_t(h[5] >> 5);
  const uint32_t headerSize = (h[1] & 1) ? 7 : 9;  // 9 with a CRC
  return rateIndex < 13 && length > headerSize;
}

}  // namespace

AdtsStream::~AdtsStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool AdtsStream::frameAt(int64_t at, Packet& packet) const {
  uint8_t h[7];
  int rateIndex = 0;
  uint32_t length = 0;
  if (at + 7 > size_ || !readAt(fd_, h, 7, uint64_t(at)) || !header(h, rateIndex, length))
    return false;
  if (at + length > size_ || kRates[rateIndex] != (coreRate_ ? coreRate_ : kRates[rateIndex]))
    return false;
  packet = {at, length};
  return true;
}

std::unique_ptr<AdtsStream> AdtsStream::open(const std::filesystem::path& path) {
  std::unique_ptr<AdtsStream> s(new AdtsStream());
  s->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (s->fd_ < 0 || fstat(s->fd_, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  s->size_ = st.st_size;
  // An ID3v2 tag: "ID3", version, flags, then a size of four 7-bit bytes.
  uint8_t id3[10];
  if (readAt(s->fd_, id3, 10, 0) && id3[0] == 'I' && id3[1] == 'D' && id3[2] == '3') {
    int64_t size = int64_t(id3[6] & 0x7f) << 21 | int64_t(id3[7] & 0x7f) << 14 |
                   int64_t(id3[8] & 0x7f) << 7 | int64_t(id3[9] & 0x7f);
    s->first_ = 10 + size + ((id3[5] & 0x10) ? 10 : 0);
  }
  Packet p;
  if (!s->frameAt(s->first_, p)) return nullptr;
  uint8_t h[7];
  int rateIndex = 0;
  uint32_t length = 0;
  if (!readAt(s->fd_, h, 7, uint64_t(p.offset)) || !header(h, rateIndex, length)) return nullptr;
  s->coreRate_ = kRates[rateIndex];
  // A second frame right after the first, unless the first fills the file:
  // a lone sync word is too weak a sign.
  Packet second;
  if (p.offset + p.size < s->size_ && !s->frameAt(p.offset + p.size, second)) return nullptr;
  for (int64_t at = s->first_; s->frameAt(at, p); at += p.size) {
    ++s->frames_;
    s->bytes_ += p.size;
  }
  s->at_ = s->first_;
  return s;
}

bool AdtsStream::next(Packet& packet) {
  if (!frameAt(at_, packet)) return false;
  at_ += packet.size;
  return true;
}

bool AdtsStream::read(const Packet& packet, uint8_t* into) const {
  return readAt(fd_, into, packet.size, uint64_t(packet.offset));
}

}  // namespace tavlo
