// Helpers shared by the MPEG-4 writer and readers: the AAC configuration,
// and the box layout of MPEG-4 files.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>


namespace tavlo {

// The explicit, backward-compatible AudioSpecificConfig of mono HE-AAC:
// AAC-LC at `coreRate` with SBR up to `rate` and parametric stereo signalled
// absent, so that decoders see one channel. 13 08 56 E5 9D 48 00 at 48000.
std::vector<uint8_t> heAacConfig(int rate, int coreRate);

// What an AudioSpecificConfig says.
struct AacConfig {
  int objectType = 0;  // 2 LC, 5 SBR (HE-AAC), 29 PS (HE-AAC v2)
  int coreRate = 0;    // rate of the AAC core
  int outputRate = 0;  // rate after SBR (the core rate without it)
  int channels = 0;    // channel configuration; 0 when given elsewhere
  bool sbr = false;    // SBR present
  bool ps = false;     // parametric stereo present (decodes to 2 channels)
};
// Nothing when the bytes do not parse.
std::optional<AacConfig> parsedAacConfig(const uint8_t* data, size_t size);

// Big-endian fields of MPEG-4 boxes.
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) {
  return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Reads exactly `size` bytes at offset `at` (retrying short reads); false at
// the end of the file or on an error.
bool readAt(int fd, uint8_t* into, size_t size, uint64_t at);

// A box of an MPEG-4 file: its type, where its content starts and where it
// ends.
struct Mp4Box {
  char type[4] = {};
  int64_t start = 0, content = 0, end = 0;
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
  int64_t size() const { return end - content; }
};
// The box at offset `at` of `fd`, when the whole of it lies before `limit`
// (a box of size 0 reaches to `limit`).
bool mp4BoxAt(int fd, int64_t at, int64_t limit, Mp4Box& box);

// For an MPEG-4 file: the number of leading bytes that hold only complete
// top-level boxes, and no movie fragment without its media data. The whole
// size for a file that is not MPEG-4 or is intact; 0 when unreadable.
int64_t completeMp4Bytes(const std::filesystem::path& path);

}  // namespace tavlo
