#include "platform/media/mp4_track.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/media/mp4_fragment.h"

namespace tavlo {

namespace {

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
bool readFully(int fd, uint8_t* into, size_t size, int64_t at) {
  return at >= 0 && readAt(fd, into, size, uint64_t(at));
}

// Calls `each` for every child of a container box (content from `skip`
// bytes in); false when a child does not fit or `each` says stop.
bool forChildren(int fd, const Mp4Box& parent, int64_t skip,
                 const std::function<bool(const Mp4Box&)>& each) {
  Mp4Box b;
  for (int64_t at = parent.content + skip; at < parent.end; at = b.end) {
    if (!mp4BoxAt(fd, at, parent.end, b)) return false;
    if (!each(b)) return false;
  }
  return true;
}

// The content of a box that is small enough to hold whole.
bool contentOf(int fd, const Mp4Box& b, std::vector<uint8_t>& out, int64_t most) {
  if (b.size() > most) return false;
  out.resize(size_t(b.size()));
  return readFully(fd, out.data(), out.size(), b.content);
}

// The entries of a sample table, read through a window of a few kilobytes.
class Table {
 public:
  // A table of `count` entries of `entrySize` bytes from `first` on, which
  // must all lie inside `box`.
  bool set(const Mp4Box& box, int64_t first, uint32_t count, int entrySize) {
    start_ = first;
    count_ = count;
    entry_ = entrySize;
    first_ = loaded_ = 0;
    return first + int64_t(count) * entrySize <= box.end;
  }
  uint32_t count() const { return count_; }
  // Entry i's bytes; nothing past the end or when the file cannot be read.
  const uint8_t* at(int fd, uint32_t i) {
    if (i >= count_) return nullptr;
    if (i < first_ || i >= first_ + loaded_) {
      uint32_t n = std::min<uint32_t>(kWindow, count_ - i);
      buf_.resize(size_t(n) * size_t(entry_));
      if (!readFully(fd, buf_.data(), buf_.size(), start_ + int64_t(i) * entry_)) return nullptr;
      first_ = i;
      loaded_ = n;
    }
    return buf_.data() + size_t(i - first_) * size_t(entry_);
  }

 private:
  static constexpr uint32_t kWindow = 512;
  int64_t start_ = 0;
  uint32_t count_ = 0;
  int entry_ = 0;
  std::vector<uint8_t> buf_;
  uint32_t first_ = 0, loaded_ = 0;
};

// MPEG-4 descriptor length: up to four bytes of seven bits.
bool descriptorLength(const std::vector<uint8_t>& d, size_t& i, uint32_t& length) {
  length = 0;
  for (int k = 0; k < 4; ++k) {
    if (i >= d.size()) return false;
    uint8_t b = d[i++];
    length = length << 7 | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The AudioSpecificConfig of an 'esds' box's MPEG-4 audio stream.
bool configOfEsds(const std::vector<uint8_t>& d, std::vector<uint8_t>& config) {
  size_t i = 4;  // version and flags
  uint32_t length = 0;
  if (i >= d.size() || d[i++] != 3 || !descriptorLength(d, i, length)) return false;
  if (i + 3 > d.size()) return false;
  i += 2;  // ES_ID
  uint8_t flags = d[i++];
  if (flags & 0x80) i += 2;
  if (flags & 0x40) {
    if (i >= d.size()) return false;
    i += 1 + d[i];
  }
  if (flags & 0x20) i += 2;
  if (i >= d.size() || d[i++] != 4 || !descriptorLength(d, i, length)) return false;
  if (i + 13 > d.size()) return false;
  if (d[i] != 0x40) return false;  // MPEG-4 audio
  i += 13;
  if (i >= d.size() || d[i++] != 5 || !descriptorLength(d, i, length)) return false;
  if (length == 0 || i + length > d.size()) return false;
  config.assign(d.begin() + long(i), d.begin() + long(i + length));
  return true;
}

}  // namespace

struct Mp4AudioTrack::Tables {
  static constexpr size_t kMostPerFragment = 1 << 20;

  int fd = -1;
  int64_t limit = 0;
  uint32_t trackId = 0;

  // The sample tables of the movie header.
  Table stts, stsc, stsz, stco;
  bool co64 = false;
  uint32_t constantSize = 0;
  uint32_t samples = 0;

  // Fragment defaults of the track.
  bool hasTrex = false;
  uint32_t trexDuration = 0, trexSize = 0;

  // Where reading is.
  uint32_t sample = 0;
  uint32_t sttsEntry = 0, sttsLeft = 0, delta = 0;
  uint32_t stscEntry = 0, chunk = 0, chunkLeft = 0;
  int64_t offset = 0;
  int64_t dts = 0;
  int64_t walk = 0;  // the next top-level box to look at for fragments
  std::vector<Packet> fragment;
  size_t fragmentAt = 0;
  bool ended = false;
  bool failed = false;

  void rewind() {
    sample = sttsEntry = sttsLeft = delta = 0;
    stscEntry = chunk = chunkLeft = 0;
    offset = dts = walk = 0;
    fragment.clear();
    fragmentAt = 0;
    ended = failed = false;
  }

  bool fail() {
    failed = ended = true;
    return false;
  }

  bool next(Packet& p) {
    if (fragmentAt >= fragment.size()) {
      if (ended) return false;
      if (sample < samples) return nextOrdinary(p);
      while (fragmentAt >= fragment.size())
        if (!nextFragment()) return false;
    }
    p = fragment[fragmentAt++];
    return true;
  }

  bool nextOrdinary(Packet& p) {
    uint32_t size = constantSize;
    if (size == 0) {
      const uint8_t* e = stsz.at(fd, sample);
      if (!e) return fail();
      size = be32(e);
    }
    while (sttsLeft == 0) {
      const uint8_t* e = stts.at(fd, sttsEntry++);
      if (!e) return fail();
      sttsLeft = be32(e);
      delta = be32(e + 4);
    }
    --sttsLeft;
    while (chunkLeft == 0) {
      ++chunk;
      while (stscEntry + 1 < stsc.count()) {
        const uint8_t* e = stsc.at(fd, stscEntry + 1);
        if (!e) return fail();
        if (be32(e) > chunk) break;
        ++stscEntry;
      }
      const uint8_t* e = stsc.at(fd, stscEntry);
      const uint8_t* c = stco.at(fd, chunk - 1);
      if (!e || !c || be32(e) > chunk) return fail();
      chunkLeft = be32(e + 4);
      offset = co64 ? int64_t(be64(c)) : int64_t(be32(c));
    }
    --chunkLeft;
    if (size == 0) return fail();
    p = Packet{offset, size, dts, delta};
    if (offset < 0 || offset + int64_t(size) > limit) {
      ended = true;  // the file was cut short
      return false;
    }
    offset += size;
    dts += delta;
    ++sample;
    return true;
  }

  // Reads the packets of the next movie fragment that has any of ours.
  bool nextFragment() {
    fragment.clear();
    fragmentAt = 0;
    Mp4Box b;
    while (!ended && mp4BoxAt(fd, walk, limit, b)) {
      walk = b.end;
      if (!b.is("moof")) continue;
      if (!readFragment(b)) return fail();
      if (!fragment.empty()) return true;
    }
    ended = true;
    return false;
  }

  bool readFragment(const Mp4Box& moof) {
    return forChildren(fd, moof, 0, [&](const Mp4Box& traf) {
      return !traf.is("traf") || readTrackFragment(moof, traf);
    });
  }

  bool readTrackFragment(const Mp4Box& moof, const Mp4Box& traf) {
    std::vector<uint8_t> d;
    uint32_t duration = trexDuration, size = trexSize;
    bool durationKnown = hasTrex, sizeKnown = hasTrex;
    int64_t base = moof.start;
    bool ours = false;
    bool ok = forChildren(fd, traf, 0, [&](const Mp4Box& b) {
      if (b.is("tfhd")) {
        if (!contentOf(fd, b, d, 64)) return false;
        auto h = parsedTfhd(d.data(), d.size());
        if (!h) return false;
        ours = h->trackId == trackId;
        if (h->baseDataOffset) base = int64_t(*h->baseDataOffset);
        if (h->defaultDuration) duration = *h->defaultDuration, durationKnown = true;
        if (h->defaultSize) size = *h->defaultSize, sizeKnown = true;
        return true;
      }
      if (b.is("tfdt") && ours) {
        if (!contentOf(fd, b, d, 64) || d.size() < 8) return false;
        dts = d[0] == 1 ? (d.size() >= 12 ? int64_t(be64(d.data() + 4)) : -1)
                        : int64_t(be32(d.data() + 4));
        return dts >= 0;
      }
      return true;
    });
    if (!ok) return false;
    if (!ours) return true;
    int64_t data = base;
    return forChildren(fd, traf, 0, [&](const Mp4Box& b) {
      if (!b.is("trun")) return true;
      // A run's entries are bounded by its fragment, not by the file.
      if (!contentOf(fd, b, d, 16 << 20)) return false;
      auto run = TrackRun::parsed(d.data(), d.size());
      if (!run) return false;
      if (run->dataOffset()) data = base + *run->dataOffset();
      if (!run->givesDurations() && !durationKnown) return false;
      if (!run->givesSizes() && !sizeKnown) return false;
      for (uint32_t k = 0; k < run->count(); ++k) {
        RunEntry e = run->entry(k, {duration, size});
        Packet p{data, e.size, dts, e.duration};
        if (p.offset < 0 || p.offset + int64_t(p.size) > limit) {
          ended = true;  // cut short
          return true;
        }
        // Empty packets, or more than hours of them in one fragment, are no
        // audio of ours; a general demuxer may make sense of them.
        if (p.size == 0 || fragment.size() >= kMostPerFragment) return false;
        fragment.push_back(p);
        data += p.size;
        dts += p.duration;
      }
      return true;
    });
  }
};

Mp4AudioTrack::~Mp4AudioTrack() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Mp4AudioTrack> Mp4AudioTrack::open(const std::filesystem::path& path,
                                                   int64_t limit) {
  std::unique_ptr<Mp4AudioTrack> track(new Mp4AudioTrack());
  track->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int fd = track->fd_;
  if (fd < 0) return nullptr;
  auto t = std::make_unique<Tables>();
  t->fd = fd;
  t->limit = limit;

  // The top level: a file type first, then one movie header somewhere.
  Mp4Box b, moov;
  bool haveMoov = false;
  for (int64_t at = 0; mp4BoxAt(fd, at, limit, b); at = b.end) {
    if (at == 0 && !b.is("ftyp")) return nullptr;
    if (b.is("moov")) {
      if (haveMoov) return nullptr;
      moov = b;
      haveMoov = true;
    }
  }
  if (!haveMoov) return nullptr;

  std::vector<uint8_t> d;
  bool chosen = false;
  uint32_t movieScale = 0, mediaScale = 0;
  int64_t segment = 0;  // edit length in movie ticks, 0 when open-ended
  bool sound = false, haveStsz = false, haveStco = false;
  std::function<bool(const Mp4Box&)> visit = [&](const Mp4Box& x) -> bool {
    if (x.is("trak")) {
      // The first AAC sound track is read; a track that is not one (video,
      // another codec, tables we do not take) is passed over.
      if (chosen) return true;
      *t = Tables();
      t->fd = fd;
      t->limit = limit;
      mediaScale = 0;
      segment = 0;
      sound = haveStsz = haveStco = false;
      track->skip_ = 0;
      track->config_.clear();
      chosen = forChildren(fd, x, 0, visit) && sound && haveStsz && haveStco &&
               !track->config_.empty() && mediaScale > 0;
      return true;
    }
    if (x.is("mdia") || x.is("minf") || x.is("stbl") || x.is("edts") || x.is("mvex"))
      return forChildren(fd, x, 0, visit);
    if (x.is("mvhd") || x.is("mdhd")) {
      if (!contentOf(fd, x, d, 256) || d.size() < 24) return false;
      uint32_t scale = be32(d.data() + (d[0] == 1 ? 20 : 12));
      (x.is("mvhd") ? movieScale : mediaScale) = scale;
      return scale > 0 && scale <= INT32_MAX;
    }
    if (x.is("tkhd")) {
      if (!contentOf(fd, x, d, 256) || d.size() < 24) return false;
      t->trackId = be32(d.data() + (d[0] == 1 ? 20 : 12));
      return true;
    }
    if (x.is("hdlr")) {
      if (!contentOf(fd, x, d, 4096) || d.size() < 12) return false;
      sound = std::memcmp(d.data() + 8, "soun", 4) == 0;
      return sound;
    }
    if (x.is("elst")) {
      if (!contentOf(fd, x, d, 4096) || d.size() < 8) return false;
      uint32_t n = be32(d.data() + 4);
      if (n == 0) return true;
      bool v1 = d[0] == 1;
      if (n != 1 || d.size() < size_t(v1 ? 28 : 20)) return false;
      int64_t mediaTime = v1 ? int64_t(be64(d.data() + 16)) : int64_t(int32_t(be32(d.data() + 12)));
      uint16_t rate = be16(d.data() + (v1 ? 24 : 16));
      segment = v1 ? int64_t(be64(d.data() + 8)) : int64_t(be32(d.data() + 8));
      track->skip_ = mediaTime;
      // An empty edit (a delay) or a changed speed is left to others.
      return mediaTime >= 0 && segment >= 0 && rate == 1;
    }
    if (x.is("stsd")) {
      Mp4Box entry;
      uint8_t h[8];
      if (x.size() < 8 || !readFully(fd, h, 8, x.content) || be32(h + 4) != 1) return false;
      if (!mp4BoxAt(fd, x.content + 8, x.end, entry) || !entry.is("mp4a")) return false;
      uint8_t head[28];
      if (entry.size() < 28 || !readFully(fd, head, 28, entry.content)) return false;
      uint16_t version = be16(head + 8);
      int64_t skip = version == 0 ? 28 : version == 1 ? 44 : version == 2 ? 64 : -1;
      if (skip < 0) return false;
      bool found = false;
      std::function<bool(const Mp4Box&)> esds = [&](const Mp4Box& c) -> bool {
        if (c.is("wave")) return forChildren(fd, c, 0, esds);
        if (c.is("esds")) {
          found = contentOf(fd, c, d, 4096) && configOfEsds(d, track->config_);
          return found;
        }
        return true;
      };
      forChildren(fd, entry, skip, esds);
      return found;
    }
    if (x.is("stts")) {
      uint8_t h[8];
      return x.size() >= 8 && readFully(fd, h, 8, x.content) &&
             t->stts.set(x, x.content + 8, be32(h + 4), 8);
    }
    if (x.is("stsc")) {
      uint8_t h[8];
      return x.size() >= 8 && readFully(fd, h, 8, x.content) &&
             t->stsc.set(x, x.content + 8, be32(h + 4), 12);
    }
    if (x.is("stsz")) {
      uint8_t h[12];
      if (x.size() < 12 || !readFully(fd, h, 12, x.content)) return false;
      t->constantSize = be32(h + 4);
      t->samples = be32(h + 8);
      haveStsz = true;
      return t->stsz.set(x, x.content + 12, t->constantSize ? 0 : t->samples, 4);
    }
    if (x.is("stco") || x.is("co64")) {
      uint8_t h[8];
      t->co64 = x.is("co64");
      haveStco = true;
      return x.size() >= 8 && readFully(fd, h, 8, x.content) &&
             t->stco.set(x, x.content + 8, be32(h + 4), t->co64 ? 8 : 4);
    }
    if (x.is("stz2")) return false;
    if (x.is("trex")) {
      if (!contentOf(fd, x, d, 64) || d.size() < 24) return false;
      if (be32(d.data() + 4) != t->trackId) return true;
      t->hasTrex = true;
      t->trexDuration = be32(d.data() + 12);
      t->trexSize = be32(d.data() + 16);
      return true;
    }
    return true;
  };
  if (!forChildren(fd, moov, 0, visit) || !chosen || movieScale == 0) return nullptr;
  track->timescale_ = int32_t(mediaScale);
  if (t->samples > 0 && (t->stsc.count() == 0 || t->stts.count() == 0)) return nullptr;

  // Without explicit SBR signalling a low-rate stream may still double its
  // rate in the decoder: the decoder tells.
  auto aac = parsedAacConfig(track->config_.data(), track->config_.size());
  if (!aac) return nullptr;
  if (aac->channels < 1 || aac->channels > 2) return nullptr;
  track->aac_ = *aac;

  // One pass over every packet: the tables must add up, and give the totals.
  int64_t ticks = 0;
  Packet p;
  while (t->next(p)) {
    track->bytes_ += p.size;
    ticks += p.duration;
    // Packets overlap if they add up to more than the file holds.
    if (track->bytes_ > limit) return nullptr;
  }
  if (t->failed) return nullptr;
  track->presented_ =
      segment > 0 ? int64_t((__int128(segment) * track->timescale_ + movieScale / 2) / movieScale)
                  : ticks - track->skip_;
  track->presented_ = std::max<int64_t>(0, track->presented_);
  t->rewind();
  track->tables_ = std::move(t);
  return track;
}

bool Mp4AudioTrack::next(Packet& packet) {
  return tables_->next(packet);
}

bool Mp4AudioTrack::read(const Packet& packet, uint8_t* into) const {
  return readFully(fd_, into, packet.size, packet.offset);
}

void Mp4AudioTrack::rewind() {
  tables_->rewind();
}

}  // namespace tavlo
