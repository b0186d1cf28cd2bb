/*
 * Reads the parts of MPEG-4 files that the writer and readers share: exact reads at an offset, one
 * box header checked against a limit, AAC AudioSpecificConfig bit fields in both directions, and
 * how much of a file holds whole top-level boxes. BitWriter and BitReader serve only the two
 * config functions; both work most significant bit first. BitReader yields zero bits past the end
 * but still advances, so parsers check has() where length matters. completeMp4Bytes opens its own
 * descriptor, while readAt and mp4BoxAt work on one the caller owns.
 */
#include "platform/media/mp4_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavlo {

bool readAt(int fd, uint8_t* into, size_t size, uint64_t at) {
  while (size > 0) {
    // pread may return fewer bytes than asked, so the loop carries on from the advanced offset; a
    // signal interruption is retried, and 0 bytes means the end of the file.
    ssize_t n = ::pread(fd, into, size, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= size_t(n);
    at += uint64_t(n);
  }
  return true;
}

bool mp4BoxAt(int fd, int64_t at, int64_t limit, Mp4Box& box) {
  // The 8-byte header must itself fit before `limit`, not only the box it describes.
  if (at < 0 || at + 8 > limit) return false;
  uint8_t h[16];
  if (!readAt(fd, h, 8, uint64_t(at))) return false;
  uint64_t size = be32(h);
  std::memcpy(box.type, h + 4, 4);
  int64_t header = 8;
  // Size 1 means a 64-bit size follows the type, so the header grows to 16 bytes.
  if (size == 1) {
    if (at + 16 > limit || !readAt(fd, h + 8, 8, uint64_t(at) + 8)) return false;
    size = be64(h + 8);
    header = 16;
  } else if (size == 0) {
    size = uint64_t(limit - at);
  }
  // A size below its own header cannot hold the header. Example: size 8 at offset 100 with limit
  // 200 gives content and end both at 108, an empty box.
  if (size < uint64_t(header) || size > uint64_t(limit - at)) return false;
  box.start = at;
  box.content = at + header;
  box.end = at + int64_t(size);
  return true;
}

namespace {

const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                      22050, 16000, 12000, 11025, 8000,  7350};

// Returns the position of `rate` in kRates, or -1 for a rate the table lacks.
int rateIndex(int rate) {
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

class BitWriter {
 public:
  // Each 8 bits starts a new zeroed byte, so the last byte is padded with zeros. Example: put(2,
  // 5) then put(3, 4) gives 00010 0011, stored as 0x11 0x80.
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool has(size_t bits) const { return at_ + bits <= size_ * 8; }
  uint32_t get(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      v <<= 1;
      if (at_ < size_ * 8) v |= (data_[at_ / 8] >> (7 - at_ % 8)) & 1;
      ++at_;
    }
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Reads a sampling frequency (index or explicit 24-bit value).
int readRate(BitReader& r) {
  uint32_t index = r.get(4);
  // Index 15 carries an explicit 24-bit rate; indexes 13 and 14 give 0, which the final check
  // rejects.
  if (index == 15) return int(r.get(24));
  return index < 13 ? kRates[index] : 0;
}

int readObjectType(BitReader& r) {
  int aot = int(r.get(5));
  // Object type 31 escapes to 32 plus the next 6 bits.
  if (aot == 31) aot = 32 + int(r.get(6));
  return aot;
}

}  // namespace

std::vector<uint8_t> heAacConfig(int rate, int coreRate) {
  BitWriter w;
  w.put(2, 5);  // AAC-LC core
  w.put(uint32_t(rateIndex(coreRate)), 4);
  w.put(1, 4);       // mono
  w.put(0, 3);       // frameLengthFlag, dependsOnCoreCoder, extensionFlag
  w.put(0x2b7, 11);  // sync extension: SBR
  w.put(5, 5);
  w.put(1, 1);  // sbrPresentFlag
  w.put(uint32_t(rateIndex(rate)), 4);
  w.put(0x548, 11);  // sync extension: PS
  w.put(0, 1);       // psPresentFlag
  return w.bytes();
}

std::optional<AacConfig> parsedAacConfig(const uint8_t* data, size_t size) {
  if (!data || size < 2) return std::nullopt;
  BitReader r(data, size);
  AacConfig c;
  c.objectType = readObjectType(r);
  c.coreRate = readRate(r);
  c.channels = int(r.get(4));
  if (c.objectType == 5 || c.objectType == 29) {
    // Explicit hierarchical signalling: the extension rate, then the core.
    c.sbr = true;
    c.ps = c.objectType == 29;
    c.outputRate = readRate(r);
    // The core object type is read only to move past it.
    int core = readObjectType(r);
    (void)core;
    c.objectType = c.ps ? 29 : 5;
    // has(0) is false only once reads have run past the data.
    if (!r.has(0)) return std::nullopt;
    // The core's rate was the one read first.
  } else {
    c.outputRate = c.coreRate;
    // GASpecificConfig for the core object types.
    if (c.objectType == 1 || c.objectType == 2 || c.objectType == 3 || c.objectType == 4) {
      r.get(1);                 // frameLengthFlag
      if (r.get(1)) r.get(14);  // dependsOnCoreCoder: coreCoderDelay
      r.get(1);                 // extensionFlag
      // Backward-compatible sync extensions.
      if (r.has(16) && r.get(11) == 0x2b7) {
        int ext = readObjectType(r);
        if (ext == 5 && r.has(1) && r.get(1)) {
          c.sbr = true;
          c.outputRate = readRate(r);
          c.objectType = 5;
          // 12 bits cover the sync word and the one-bit psPresentFlag.
          if (r.has(12) && r.get(11) == 0x548) {
            c.ps = r.get(1) != 0;
            if (c.ps) c.objectType = 29;
          }
        }
      }
    }
  }
  if (c.coreRate <= 0 || c.outputRate <= 0) return std::nullopt;
  return c;
}

int64_t completeMp4Bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return 0;
  }
  const int64_t size = st.st_size;
  int64_t at = 0;
  int64_t good = 0;  // end of the last box that left the file whole
  bool first = true;
  bool openFragment = false;  // a moof whose mdat has not come yet
  while (at + 8 <= size) {
    uint8_t head[16];
    // Near the end fewer than 16 bytes may come back; 8 suffice unless the size is 64-bit, which
    // is checked below.
    if (::pread(fd, head, 16, at) < 8) break;
    uint64_t boxSize = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 |
                       uint64_t(head[3]);
    char type[5] = {char(head[4]), char(head[5]), char(head[6]), char(head[7]), 0};
    if (first && std::strcmp(type, "ftyp") != 0) {
      ::close(fd);
      return size;  // not an MPEG-4 file: nothing to judge
    }
    first = false;
    if (boxSize == 1) {
      if (at + 16 > size) break;
      boxSize = 0;
      for (int i = 8; i < 16; ++i) boxSize = boxSize << 8 | head[i];
    } else if (boxSize == 0) {
      boxSize = uint64_t(size - at);
    }
    // A box that overruns the file ends the scan, leaving `good` at the end of the last whole box.
    if (boxSize < 8 || int64_t(boxSize) > size - at) break;
    at += int64_t(boxSize);
    // A moof keeps `good` back until its mdat ends. Example: ftyp 0–28, moov 28–700, moof 700–900
    // and an mdat claiming 900–5000 in a 4000-byte file give 700.
    if (std::strcmp(type, "moof") == 0) {
      openFragment = true;
    } else {
      if (std::strcmp(type, "mdat") == 0) openFragment = false;
      if (!openFragment) good = at;
    }
  }
  ::close(fd);
  if (first) return size;  // shorter than one box header
  return good;
}

}  // namespace tavlo
