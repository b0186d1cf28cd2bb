// The headers of a movie fragment's track: the track fragment header (tfhd)
// and its track runs (trun), read from a box's content (version and flags
// first), and a reader of whole fragments for the finishing writer. Our
// demuxer and the writer both read fragments with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavlo {

// Flags of a track fragment header: which optional fields follow the id.
enum TfhdFlag : uint32_t {
  kTfhdBaseDataOffset = 0x1,
  kTfhdSampleDescription = 0x2,
  kTfhdDefaultDuration = 0x8,
  kTfhdDefaultSize = 0x10,
};

// Flags of a track run: its optional fields, then what each entry holds.
enum TrunFlag : uint32_t {
  kTrunDataOffset = 0x1,
  kTrunFirstSampleFlags = 0x4,
  kTrunDuration = 0x100,
  kTrunSize = 0x200,
  kTrunSampleFlags = 0x400,
  kTrunCompositionOffset = 0x800,
};

struct TrackFragmentHeader {
  uint32_t trackId = 0;
  std::optional<uint64_t> baseDataOffset;
  std::optional<uint32_t> defaultDuration, defaultSize;
};
// Nothing when the content is shorter than its flags say.
std::optional<TrackFragmentHeader> parsedTfhd(const uint8_t* content, size_t size);

// Of one packet of a run.
struct RunEntry {
  uint32_t duration = 0, size = 0;
};

// A track run over the content it was parsed from, which must outlive it.
class TrackRun {
 public:
  // Nothing when the content is shorter than its flags and count say, or
  // when a run without entries claims more than `mostBare` packets.
  static std::optional<TrackRun> parsed(const uint8_t* content, size_t size,
                                        uint64_t mostBare = uint64_t(1) << 24);

  uint32_t flags() const { return flags_; }
  uint32_t count() const { return count_; }
  // Relative to the base data offset; absent when the run follows the one
  // before it.
  std::optional<int32_t> dataOffset() const { return dataOffset_; }
  // A run that gives neither durations nor sizes relies on these.
  bool givesDurations() const { return flags_ & kTrunDuration; }
  bool givesSizes() const { return flags_ & kTrunSize; }
  // Packet `k` (below count()), with the fragment's defaults for what the
  // run leaves out.
  RunEntry entry(uint32_t k, RunEntry defaults) const;

 private:
  TrackRun() = default;
  const uint8_t* entries_ = nullptr;
  size_t entryBytes_ = 0;
  uint32_t flags_ = 0, count_ = 0;
  std::optional<int32_t> dataOffset_;
};

// Reads a fragmented file one fragment (movie fragment box and its media
// data box) at a time. Keeps only the current fragment's header.
class FragmentReader {
 public:
  struct Fragment {
    uint64_t dataAt = 0;  // offset of the first packet
    uint64_t bytes = 0;   // bytes of packets
    uint64_t end = 0;     // end of the media data box
    uint64_t packets = 0;
  };

  explicit FragmentReader(int fd);

  // The next fragment; false at the end or on a fault (failed() tells).
  bool next(Fragment& f);

  // Calls `visit` for each packet of the fragment next() gave last.
  void packets(const std::function<void(uint32_t size, uint32_t duration)>& visit) const;

  bool failed() const { return failed_; }

 private:
  // A track run over moof_, with the defaults of its fragment.
  struct Run {
    TrackRun run;
    RunEntry defaults;
  };

  template <typename Visit>
  static void packetsOf(const Run& r, Visit&& visit);

  bool bad();

  // The box at `at`: its size (checked against the file) and header length.
  bool boxAt(uint64_t at, uint64_t& boxSize, uint64_t& header, char* type);

  bool readBox(uint64_t at, uint64_t boxSize);

  // Visits the child boxes of moof_[from, to): (type, body offset, body end).
  template <typename Visit>
  bool children(size_t from, size_t to, Visit&& visit);

  // Packet defaults of the track extends box, in the movie box just read.
  bool readDefaults(uint64_t header);

  bool fragment(uint64_t moofSize, uint64_t moofHeader, Fragment& f);

  int fd_;
  uint64_t size_ = 0;
  uint64_t at_ = 0;
  bool failed_ = false;
  uint32_t trexDuration_ = 0, trexSize_ = 0;
  std::vector<uint8_t> moof_;  // the box being read
  std::vector<Run> runs_;      // the track runs of the current fragment
};

}  // namespace tavlo
