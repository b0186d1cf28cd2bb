/*
 * Parses track fragment headers and track runs from raw box content, and walks a fragmented file
 * box by box. FragmentReader::next skips top-level boxes. It reads a movie box whole to take the
 * track extends defaults. For each movie fragment it loads the box into moof_, requires a media
 * data box right after it, and collects every track run with the defaults in force for its track
 * fragment. The runs point into moof_, so packets() holds only until the next call to next()
 * refills that buffer. Every structural fault goes through bad(), so failed() tells a fault from a
 * clean end.
 */
#include "platform/media/mp4_fragment.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "platform/media/mp4_util.h"

namespace tavlo {

std::optional<TrackFragmentHeader> parsedTfhd(const uint8_t* content, size_t size) {
  if (size < 8) return std::nullopt;
  const uint32_t flags = be32(content) & 0xffffff;
  TrackFragmentHeader h;
  h.trackId = be32(content + 4);
  // The length is checked before any field is read. For flags 0x1b (base offset 8, description 4,
  // duration 4, size 4), need is 8 + 20 = 28 bytes.
  size_t need = 8;
  for (auto [flag, bytes] : {std::pair{kTfhdBaseDataOffset, 8},
                             {kTfhdSampleDescription, 4},
                             {kTfhdDefaultDuration, 4},
                             {kTfhdDefaultSize, 4}})
    if (flags & flag) need += bytes;
  if (size < need) return std::nullopt;
  const uint8_t* p = content + 8;
  if (flags & kTfhdBaseDataOffset) h.baseDataOffset = be64(p), p += 8;
  // The sample description index is passed over and not kept.
  if (flags & kTfhdSampleDescription) p += 4;
  if (flags & kTfhdDefaultDuration) h.defaultDuration = be32(p), p += 4;
  if (flags & kTfhdDefaultSize) h.defaultSize = be32(p);
  return h;
}

// With flags 0x705 and count 2 in 40 bytes: the data offset sits at bytes 8 to 12, first-sample
// flags move i to 16, and the entries take 12 bytes each. That leaves room for (40 - 16) / 12 = 2
// entries, which is enough.
std::optional<TrackRun> TrackRun::parsed(const uint8_t* content, size_t size, uint64_t mostBare) {
  if (size < 8) return std::nullopt;
  TrackRun run;
  run.flags_ = be32(content) & 0xffffff;
  run.count_ = be32(content + 4);
  size_t i = 8;
  if (run.flags_ & kTrunDataOffset) {
    if (i + 4 > size) return std::nullopt;
    run.dataOffset_ = int32_t(be32(content + i));
    i += 4;
  }
  if (run.flags_ & kTrunFirstSampleFlags) i += 4;
  if (i > size) return std::nullopt;
  for (uint32_t f : {kTrunDuration, kTrunSize, kTrunSampleFlags, kTrunCompositionOffset})
    if (run.flags_ & f) run.entryBytes_ += 4;
  // A run whose entries hold no fields takes no bytes per entry, so the box cannot bound its
  // count, and mostBare does instead; it also keeps this from dividing by zero.
  const uint64_t room = run.entryBytes_ ? (size - i) / run.entryBytes_ : mostBare;
  if (room < run.count_) return std::nullopt;
  run.entries_ = content + i;
  return run;
}

RunEntry TrackRun::entry(uint32_t k, RunEntry defaults) const {
  // Fields lie in flag order, so size follows duration when both are present; sample flags and
  // composition offsets come after them and are not read.
  const uint8_t* p = entries_ + size_t(k) * entryBytes_;
  if (flags_ & kTrunDuration) defaults.duration = be32(p), p += 4;
  if (flags_ & kTrunSize) defaults.size = be32(p);
  return defaults;
}

namespace {

// Largest box read whole (a fragment's header, the fragmented file's movie box).
constexpr uint64_t kMaxHeaderBox = 16 << 20;

}  // namespace

FragmentReader::FragmentReader(int fd) : fd_(fd) {
  struct stat st;
  // If fstat fails the size is 0, and next() then finds nothing.
  size_ = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool FragmentReader::next(Fragment& f) {
  while (at_ + 8 <= size_) {
    uint64_t boxSize, header;
    char type[4];
    if (!boxAt(at_, boxSize, header, type)) return false;
    // The movie box is read into the same buffer as fragments, so its trex defaults must come
    // before the fragments that use them.
    if (std::memcmp(type, "moov", 4) == 0) {
      if (!readBox(at_, boxSize) || !readDefaults(header)) return false;
    } else if (std::memcmp(type, "moof", 4) == 0) {
      return fragment(boxSize, header, f);
    } else if (std::memcmp(type, "mdat", 4) == 0) {
      // A media data box that belongs to a fragment is stepped over by fragment(), so reaching one
      // here means no movie fragment came before it.
      return bad();  // media data outside any fragment
    }
    at_ += boxSize;
  }
  return false;
}

void FragmentReader::packets(
    const std::function<void(uint32_t size, uint32_t duration)>& visit) const {
  for (const Run& run : runs_) packetsOf(run, visit);
}

template <typename Visit>
void FragmentReader::packetsOf(const Run& r, Visit&& visit) {
  for (uint32_t k = 0; k < r.run.count(); ++k) {
    RunEntry e = r.run.entry(k, r.defaults);
    visit(e.size, e.duration);
  }
}

bool FragmentReader::bad() {
  failed_ = true;
  return false;
}

bool FragmentReader::boxAt(uint64_t at, uint64_t& boxSize, uint64_t& header, char* type) {
  Mp4Box box;
  if (!mp4BoxAt(fd_, int64_t(at), int64_t(size_), box)) return bad();
  boxSize = uint64_t(box.end - box.start);
  header = uint64_t(box.content - box.start);
  std::memcpy(type, box.type, 4);
  return true;
}

bool FragmentReader::readBox(uint64_t at, uint64_t boxSize) {
  if (boxSize > kMaxHeaderBox) return bad();
  moof_.resize(size_t(boxSize));
  // The `|| bad()` turns a failed read into failed_ being set and false.
  return readAt(fd_, moof_.data(), moof_.size(), at) || bad();
}

template <typename Visit>
bool FragmentReader::children(size_t from, size_t to, Visit&& visit) {
  while (from + 8 <= to) {
    uint64_t size = be32(&moof_[from]);
    size_t header = 8;
    // A size of 1 means a 64-bit size follows the type. A size of 0 fails the check below, because
    // 0 is less than the header.
    if (size == 1) {
      if (from + 16 > to) return bad();
      size = be64(&moof_[from + 8]);
      header = 16;
    }
    if (size < header || size > to - from) return bad();
    // A visitor returning false stops the walk, and the false passes up through nested calls.
    if (!visit(reinterpret_cast<const char*>(&moof_[from + 4]), from + header, from + size_t(size)))
      return false;
    from += size_t(size);
  }
  return true;
}

bool FragmentReader::readDefaults(uint64_t header) {
  return children(header, moof_.size(), [&](const char* type, size_t body, size_t end) {
    if (std::memcmp(type, "mvex", 4) != 0) return true;
    return children(body, end, [&](const char* t, size_t b, size_t e) {
      if (std::memcmp(t, "trex", 4) != 0) return true;
      if (e - b < 24) return bad();
      // trex content: version and flags, track id, description index, then duration at 12 and size
      // at 16. Each trex overwrites these, and the track id is not compared.
      trexDuration_ = be32(&moof_[b + 12]);
      trexSize_ = be32(&moof_[b + 16]);
      return true;
    });
  });
}

bool FragmentReader::fragment(uint64_t moofSize, uint64_t moofHeader, Fragment& f) {
  const uint64_t moofAt = at_;
  // at_ moves only on success, so a failed fragment leaves the position at its movie fragment box.
  if (!readBox(moofAt, moofSize)) return false;
  // The media data box right after it.
  uint64_t mdatAt = moofAt + moofSize, mdatSize, mdatHeader;
  char type[4];
  if (mdatAt + 8 > size_ || !boxAt(mdatAt, mdatSize, mdatHeader, type) ||
      std::memcmp(type, "mdat", 4) != 0)
    return bad();
  f = Fragment{};
  f.dataAt = mdatAt + mdatHeader;
  f.end = mdatAt + mdatSize;
  runs_.clear();
  uint64_t next = f.dataAt;  // where the next run's packets must start
  bool parsed =
      children(size_t(moofHeader), moof_.size(), [&](const char* t, size_t body, size_t end) {
        if (std::memcmp(t, "traf", 4) != 0) return true;
        // Each track fragment starts from the movie fragment's start as base and from the trex
        // defaults; its tfhd may override them.
        uint64_t base = moofAt;
        uint32_t duration = trexDuration_, size = trexSize_;
        return children(body, end, [&](const char* bt, size_t b, size_t e) {
          if (std::memcmp(bt, "tfhd", 4) == 0) {
            auto h = parsedTfhd(moof_.data() + b, e - b);
            if (!h) return bad();
            base = h->baseDataOffset.value_or(base);
            duration = h->defaultDuration.value_or(duration);
            size = h->defaultSize.value_or(size);
          } else if (std::memcmp(bt, "trun", 4) == 0) {
            auto parsed = TrackRun::parsed(moof_.data() + b, e - b);
            if (!parsed) return bad();
            Run run{*parsed, {duration, size}};
            uint64_t dataAt = next;
            // Example: a moof at 1000 of 200 bytes and an mdat header of 8 put the packets at
            // 1208, so the run's offset must be 208.
            if (auto offset = parsed->dataOffset()) dataAt = base + uint64_t(int64_t(*offset));
            // Runs lie back to back from the start of the media data.
            if (dataAt != next) return bad();
            uint64_t bytes = 0;
            // The run's byte length is the sum of its packet sizes, with the defaults filling in
            // missing sizes.
            packetsOf(run, [&](uint32_t s, uint32_t) { bytes += s; });
            runs_.push_back(run);
            next += bytes;
            f.bytes += bytes;
            f.packets += run.run.count();
          }
          return true;
        });
      });
  if (!parsed) return false;
  // The media data box holds exactly the runs' packets.
  if (next != f.end) return bad();
  // Reading resumes after the media data box, so next() never sees it as a stray box.
  at_ = f.end;
  return true;
}

}  // namespace tavlo
