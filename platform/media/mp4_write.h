// Writing an ordinary MPEG-4 audio file (one AAC track) from the packets of
// a fragmented one, in a few streaming passes over the fragmented file: no
// table of the packets is ever held in memory, whatever the file's length.
//
// Layout: file type box, one media data box holding every packet back to
// back (a 64-bit header when it needs one), then the movie box, whose
// tables (sizes, durations, chunk offsets) are written as the fragments'
// track runs are read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavlo {

// The audio track an ordinary file describes, besides its packets.
struct Mp4Track {
  int timescale = 0;            // movie and media time scale: the AAC core rate
  int bitRate = 0;              // the encoder's nominal bit rate
  int64_t priming = 0;          // media time the edit list skips (encoder delay)
  std::vector<uint8_t> config;  // AudioSpecificConfig
};

// Calls `packet(size, duration)` for every packet in order; false when the
// packets could not be read (with `error` set).
using PacketVisitor = std::function<void(uint32_t size, uint32_t duration)>;
using PacketWalk = std::function<bool(const PacketVisitor& packet, std::string* error)>;

// Bytes an ordinary file holds before its first packet.
constexpr uint64_t kMp4HeadBytes = 44;
// The file type box and a media data box header for `payload` bytes of
// packets: kMp4HeadBytes long, with a 64-bit size when the box passes 4 GiB.
std::vector<uint8_t> mp4Head(uint64_t payload);

// Writes the movie box at offset `at` of `fd`, for packets lying back to
// back from offset `firstPacketAt`. Walks the packets several times; the
// walks must agree. False with `error` set on a read or write failure.
bool writeMovieBox(int fd, uint64_t at, const Mp4Track& track, uint64_t firstPacketAt,
                   const PacketWalk& walk, std::string* error);

// The head of a fragmented file: its file type, and a movie box whose track
// holds no packets itself but tells the fragments' defaults, with the edit
// list that skips the priming and runs to the end of the fragments. The
// movie and track headers say how long the file plays (big-endian 32-bit
// fields at the offsets given, 0 at first), for readers that take the
// duration from them rather than from the fragments.
struct FragmentedHead {
  std::vector<uint8_t> bytes;
  uint64_t movieDurationAt = 0, trackDurationAt = 0;
};
FragmentedHead fragmentedHead(const Mp4Track& track);

struct FragmentPacket {
  uint32_t size = 0;
  uint32_t duration = 0;
};
// The movie fragment of `packets` (at least one; fewer than 4 GiB of them),
// numbered `sequence` (from 1) and starting at media time `start`, followed
// by the header of the media data box that must then hold the packets.
std::vector<uint8_t> fragmentHead(uint32_t sequence, uint64_t start,
                                  const std::vector<FragmentPacket>& packets);

// Where a fragment of the fragmented file ends, and how many packets the
// file holds up to there: what its writer noted.
struct FragmentEnd {
  int64_t end = 0;
  uint64_t packets = 0;
};

// Writes an ordinary file at `dst` (created or truncated, then synced) with
// the packets of the fragmented file `src`, as its track runs say. Fails
// unless `src` holds exactly the fragments in `expected` (each media data
// box holding just its run's packets), `packets` in all.
bool writeOrdinaryMp4(const std::filesystem::path& src, const std::filesystem::path& dst,
                      const Mp4Track& track, const std::vector<FragmentEnd>& expected,
                      uint64_t packets, std::string* error);

}  // namespace tavlo
