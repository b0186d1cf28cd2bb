#include "platform/media/mp4_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "platform/media/mp4_fragment.h"
#include "platform/media/mp4_util.h"

namespace tavlo {

namespace {

const char* const kNotWritten = "the fragmented file does not hold the packets that were written";
const char* const kLost = "the fragmented file lost packets";

// Consecutive packets go into one chunk while it stays under 1 MiB.
constexpr uint64_t kChunkBytes = 1 << 20;

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool writeAt(int fd, const uint8_t* from, size_t size, uint64_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, from, size, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    size -= size_t(n);
    at += uint64_t(n);
  }
  return true;
}

// Buffered output from an offset of a file, with box headers whose sizes are
// filled in when the box ends.
class Output {
 public:
  Output(int fd, uint64_t at) : fd_(fd), flushed_(at) {}
  // Into memory, for take().
  Output() : fd_(-1), flushed_(0) {}
  std::vector<uint8_t> take() { return std::move(buf_); }

  uint64_t position() const { return flushed_ + buf_.size(); }
  bool ok() const { return errno_ == 0; }
  int error() const { return errno_; }

  void u8(uint8_t v) {
    buf_.push_back(v);
    if (fd_ >= 0 && buf_.size() >= kBuffer) flush();
  }
  void u16(uint32_t v) {
    u8(uint8_t(v >> 8));
    u8(uint8_t(v));
  }
  void u24(uint32_t v) {
    u8(uint8_t(v >> 16));
    u16(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void type(const char* t) {
    for (int i = 0; i < 4; ++i) u8(uint8_t(t[i]));
  }
  void zeros(size_t n) {
    for (size_t i = 0; i < n; ++i) u8(0);
  }
  void bytes(const uint8_t* p, size_t n) {
    if (fd_ < 0) {
      buf_.insert(buf_.end(), p, p + n);
      return;
    }
    flush();
    if (ok() && !writeAt(fd_, p, n, flushed_)) errno_ = errno ? errno : EIO;
    flushed_ += n;
  }

  void begin(const char* t) {
    open_.push_back(position());
    u32(0);
    type(t);
  }
  void beginFull(const char* t, uint8_t version, uint32_t flags) {
    begin(t);
    u8(version);
    u24(flags);
  }
  void end() {
    uint64_t start = open_.back();
    open_.pop_back();
    uint64_t size = position() - start;
    if (size > UINT32_MAX) {
      errno_ = EFBIG;
      return;
    }
    patch32(start, uint32_t(size));
  }
  // A 32-bit field to fill in later.
  uint64_t placeholder() {
    uint64_t at = position();
    u32(0);
    return at;
  }
  void patch32(uint64_t at, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    if (at >= flushed_) {
      std::memcpy(buf_.data() + (at - flushed_), b, 4);
    } else {
      flush();
      if (ok() && !writeAt(fd_, b, 4, at)) errno_ = errno ? errno : EIO;
    }
  }

  bool flush() {
    if (fd_ < 0) return ok();
    if (ok() && !buf_.empty() && !writeAt(fd_, buf_.data(), buf_.size(), flushed_))
      errno_ = errno ? errno : EIO;
    flushed_ += buf_.size();
    buf_.clear();
    return ok();
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;
  int fd_;
  uint64_t flushed_;  // file offset of buf_[0]
  std::vector<uint8_t> buf_;
  std::vector<uint64_t> open_;  // starts of the boxes not yet ended
  int errno_ = 0;
};

// What one walk over the packets says, for the fields written before the
// tables.
struct Summary {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t duration = 0;  // media time of all packets
  uint32_t minSize = UINT32_MAX, maxSize = 0, lastSize = 0;
  uint64_t maxBitsPerSecond = 0;  // in any window of one second
};

bool summarise(const PacketWalk& walk, int timescale, Summary& s, std::string* error) {
  // Packets of the last second: (start time, size).
  std::deque<std::pair<uint64_t, uint32_t>> window;
  uint64_t windowBytes = 0;
  bool ok = walk(
      [&](uint32_t size, uint32_t duration) {
        window.emplace_back(s.duration, size);
        windowBytes += size;
        while (window.front().first + uint64_t(timescale) <= s.duration) {
          windowBytes -= window.front().second;
          window.pop_front();
        }
        s.maxBitsPerSecond = std::max(s.maxBitsPerSecond, windowBytes * 8);
        ++s.packets;
        s.bytes += size;
        s.duration += duration;
        s.minSize = std::min(s.minSize, size);
        s.maxSize = std::max(s.maxSize, size);
        s.lastSize = size;
      },
      error);
  if (!ok) return false;
  if (s.packets == 0) return fail(error, "no audio was written");
  if (s.packets > UINT32_MAX) return fail(error, "too many packets for one file");
  return true;
}

// Groups consecutive packets into chunks; calls `chunk(first packet's
// offset, packets)` for each.
class Chunker {
 public:
  Chunker(uint64_t at, std::function<void(uint64_t, uint32_t)> chunk)
      : at_(at), chunk_(std::move(chunk)) {}
  void add(uint32_t size) {
    if (packets_ > 0 && bytes_ + size >= kChunkBytes) close();
    if (packets_ == 0) start_ = at_;
    ++packets_;
    bytes_ += size;
    at_ += size;
  }
  void close() {
    if (packets_ > 0) chunk_(start_, packets_);
    packets_ = 0;
    bytes_ = 0;
  }

 private:
  uint64_t at_, start_ = 0, bytes_ = 0;
  uint32_t packets_ = 0;
  std::function<void(uint64_t, uint32_t)> chunk_;
};

void putDescriptor(Output& out, uint8_t tag, uint32_t size) {
  out.u8(tag);
  for (int shift = 21; shift > 0; shift -= 7) out.u8(uint8_t(0x80 | ((size >> shift) & 0x7f)));
  out.u8(uint8_t(size & 0x7f));
}

void putMatrix(Output& out) {
  const uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) out.u32(v);
}

// The track's one sample description; `bufferSize` and the bit rates go
// into its decoder configuration.
void putSampleEntry(Output& out, const Mp4Track& track, uint32_t bufferSize, uint64_t most,
                    uint64_t average) {
  out.begin("stsd");
  out.u32(0);  // version, flags
  out.u32(1);
  out.begin("mp4a");
  out.zeros(6);
  out.u16(1);  // data reference index
  out.zeros(8);
  out.u16(2);   // channel count: the template value; the configuration has the real one
  out.u16(16);  // sample size
  out.zeros(4);
  out.u32(uint32_t(track.timescale) << 16);
  out.beginFull("esds", 0, 0);
  const uint32_t config = uint32_t(track.config.size());
  const uint32_t decoderConfig = 13 + 5 + config;
  putDescriptor(out, 0x03, 3 + 5 + decoderConfig + 5 + 1);
  out.u16(1);  // ES id
  out.u8(0);
  putDescriptor(out, 0x04, decoderConfig);
  out.u8(0x40);  // MPEG-4 audio
  out.u8(0x15);  // audio stream
  out.u24(std::min<uint32_t>(bufferSize, 0xffffff));
  out.u32(uint32_t(std::min<uint64_t>(most, UINT32_MAX)));
  out.u32(uint32_t(std::min<uint64_t>(average, UINT32_MAX)));
  putDescriptor(out, 0x05, config);
  for (uint8_t b : track.config) out.u8(b);
  putDescriptor(out, 0x06, 1);
  out.u8(0x02);
  out.end();  // esds
  out.end();  // mp4a
  out.end();  // stsd
}

void putMovieHeader(Output& out, int timescale, uint64_t presented) {
  const bool long64 = presented >= INT32_MAX;
  out.beginFull("mvhd", long64, 0);
  out.zeros(long64 ? 16 : 8);  // creation, modification times
  out.u32(uint32_t(timescale));
  if (long64)
    out.u64(presented);
  else
    out.u32(uint32_t(presented));
  out.u32(0x10000);  // rate
  out.u16(0x100);    // volume
  out.zeros(10);
  putMatrix(out);
  out.zeros(24);
  out.u32(2);  // next track id
  out.end();
}

void putTrackHeader(Output& out, uint64_t presented) {
  const bool long64 = presented >= INT32_MAX;
  out.beginFull("tkhd", long64, 3);  // enabled, in the movie
  out.zeros(long64 ? 16 : 8);
  out.u32(1);  // track id
  out.u32(0);
  if (long64)
    out.u64(presented);
  else
    out.u32(uint32_t(presented));
  out.zeros(8);
  out.u16(0);      // layer
  out.u16(1);      // alternate group
  out.u16(0x100);  // volume
  out.u16(0);
  putMatrix(out);
  out.u32(0);  // width
  out.u32(0);  // height
  out.end();
}

// One edit: `presented` ticks from the media time `priming` on (0: to the
// end of the media).
void putEditList(Output& out, uint64_t presented, int64_t priming) {
  out.begin("edts");
  const bool edit64 = presented >= INT32_MAX || uint64_t(priming) >= INT32_MAX;
  out.beginFull("elst", edit64, 0);
  out.u32(1);
  if (edit64) {
    out.u64(presented);
    out.u64(uint64_t(priming));
  } else {
    out.u32(uint32_t(presented));
    out.u32(uint32_t(priming));
  }
  out.u32(0x10000);  // rate 1
  out.end();
  out.end();  // edts
}

void putMediaHeader(Output& out, int timescale, uint64_t duration) {
  const bool media64 = duration >= INT32_MAX;
  out.beginFull("mdhd", media64, 0);
  out.zeros(media64 ? 16 : 8);
  out.u32(uint32_t(timescale));
  if (media64)
    out.u64(duration);
  else
    out.u32(uint32_t(duration));
  out.u16(0x55c4);  // language: undetermined
  out.u16(0);
  out.end();
}

// The handler, then the media information box left open at its sample table.
void beginSampleTable(Output& out) {
  out.beginFull("hdlr", 0, 0);
  out.u32(0);
  out.type("soun");
  out.zeros(12);
  for (const char* c = "SoundHandler"; *c; ++c) out.u8(uint8_t(*c));
  out.u8(0);
  out.end();

  out.begin("minf");
  out.beginFull("smhd", 0, 0);
  out.u32(0);  // balance, reserved
  out.end();
  out.begin("dinf");
  out.beginFull("dref", 0, 0);
  out.u32(1);
  out.beginFull("url ", 0, 1);  // the media data is in this file
  out.end();
  out.end();
  out.end();  // dinf

  out.begin("stbl");
}

}  // namespace

std::vector<uint8_t> mp4Head(uint64_t payload) {
  // Filled in a fixed array: GCC 12 at -O3 warns falsely about a vector
  // that grows by pushes and inserts here.
  uint8_t head[44];
  size_t n = 0;
  auto u32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) head[n++] = uint8_t(v >> (8 * i));
  };
  auto type = [&](const char* t) {
    for (int i = 0; i < 4; ++i) head[n++] = uint8_t(t[i]);
  };
  u32(28);
  type("ftyp");
  type("M4A ");
  u32(0x200);
  type("M4A ");
  type("isom");
  type("iso2");
  if (payload + 8 <= UINT32_MAX) {
    // Room for a 64-bit header, as other writers leave it.
    u32(8);
    type("free");
    u32(uint32_t(payload + 8));
    type("mdat");
  } else {
    u32(1);
    type("mdat");
    uint64_t size = payload + 16;
    u32(uint32_t(size >> 32));
    u32(uint32_t(size));
  }
  return std::vector<uint8_t>(head, head + n);
}

bool writeMovieBox(int fd, uint64_t at, const Mp4Track& track, uint64_t firstPacketAt,
                   const PacketWalk& walk, std::string* error) {
  if (track.timescale <= 0 || track.priming < 0) return fail(error, "bad track description");
  Summary s;
  if (!summarise(walk, track.timescale, s, error)) return false;
  // The edit list skips the priming and ends at the written length.
  const uint64_t presented = s.duration > uint64_t(track.priming) ? s.duration - track.priming : 0;
  const bool co64 = firstPacketAt + s.bytes - s.lastSize > UINT32_MAX;

  Output out(fd, at);
  out.begin("moov");

  putMovieHeader(out, track.timescale, presented);
  out.begin("trak");
  putTrackHeader(out, presented);
  putEditList(out, presented, track.priming);
  out.begin("mdia");
  putMediaHeader(out, track.timescale, s.duration);
  beginSampleTable(out);
  const uint64_t average = s.bytes * 8 * uint64_t(track.timescale) / s.duration;
  const uint64_t most = std::max({s.maxBitsPerSecond, average, uint64_t(track.bitRate)});
  putSampleEntry(out, track, s.maxSize, most, average);

  std::string walkError;
  bool walked = true;
  auto again = [&](const PacketVisitor& visit) {
    if (walked && !walk(visit, &walkError)) walked = false;
  };
  uint64_t seen = 0;
  auto count = [&](uint32_t, uint32_t) { ++seen; };

  // Durations, in runs.
  out.beginFull("stts", 0, 0);
  uint64_t entries = out.placeholder();
  uint32_t runs = 0, run = 0, runDuration = 0;
  again([&](uint32_t size, uint32_t duration) {
    count(size, duration);
    if (run > 0 && duration != runDuration) {
      out.u32(run);
      out.u32(runDuration);
      ++runs;
      run = 0;
    }
    runDuration = duration;
    ++run;
  });
  if (run > 0) {
    out.u32(run);
    out.u32(runDuration);
    ++runs;
  }
  out.patch32(entries, runs);
  out.end();

  // Packets per chunk, where it changes.
  out.beginFull("stsc", 0, 0);
  entries = out.placeholder();
  uint32_t changes = 0, chunks = 0, lastPackets = 0;
  Chunker perChunk(firstPacketAt, [&](uint64_t, uint32_t packets) {
    ++chunks;
    if (packets == lastPackets) return;
    out.u32(chunks);
    out.u32(packets);
    out.u32(1);  // sample description
    lastPackets = packets;
    ++changes;
  });
  again([&](uint32_t size, uint32_t duration) {
    count(size, duration);
    perChunk.add(size);
  });
  perChunk.close();
  out.patch32(entries, changes);
  out.end();

  out.beginFull("stsz", 0, 0);
  if (s.minSize == s.maxSize) {
    out.u32(s.maxSize);
    out.u32(uint32_t(s.packets));
    seen += s.packets;
  } else {
    out.u32(0);
    out.u32(uint32_t(s.packets));
    again([&](uint32_t size, uint32_t duration) {
      count(size, duration);
      out.u32(size);
    });
  }
  out.end();

  out.beginFull(co64 ? "co64" : "stco", 0, 0);
  out.u32(chunks);
  Chunker offsets(firstPacketAt, [&](uint64_t offset, uint32_t) {
    if (co64)
      out.u64(offset);
    else
      out.u32(uint32_t(offset));
  });
  again([&](uint32_t size, uint32_t duration) {
    count(size, duration);
    offsets.add(size);
  });
  offsets.close();
  out.end();

  // Every packet may need the one before it decoded first.
  out.beginFull("sgpd", 1, 0);
  out.type("roll");
  out.u32(2);  // entry length
  out.u32(1);
  out.u16(0xffff);  // roll distance -1
  out.end();
  out.beginFull("sbgp", 0, 0);
  out.type("roll");
  out.u32(1);
  out.u32(uint32_t(s.packets));
  out.u32(1);
  out.end();

  out.end();  // stbl
  out.end();  // minf
  out.end();  // mdia
  out.end();  // trak
  out.end();  // moov
  if (!walked) return fail(error, walkError);
  if (seen != 4 * s.packets) return fail(error, kLost);
  if (!out.flush()) return fail(error, std::strerror(out.error()));
  return true;
}

FragmentedHead fragmentedHead(const Mp4Track& track) {
  FragmentedHead head;
  Output out;
  out.begin("ftyp");
  out.type("M4A ");
  out.u32(0x200);
  for (const char* brand : {"M4A ", "isom", "iso6"}) out.type(brand);
  out.end();

  out.begin("moov");
  // Version 0 headers: the duration is the 32-bit field after the creation
  // and modification times and the time scale or track id.
  head.movieDurationAt = out.position() + 24;
  putMovieHeader(out, track.timescale, 0);
  out.begin("trak");
  head.trackDurationAt = out.position() + 28;
  putTrackHeader(out, 0);
  putEditList(out, 0, track.priming);
  out.begin("mdia");
  putMediaHeader(out, track.timescale, 0);
  beginSampleTable(out);
  putSampleEntry(out, track, 0, uint64_t(track.bitRate), uint64_t(track.bitRate));
  // No packets of its own: they are all in the fragments.
  for (const char* table : {"stts", "stsc", "stsz", "stco"}) {
    out.beginFull(table, 0, 0);
    if (std::strcmp(table, "stsz") == 0) out.u32(0);  // no common size
    out.u32(0);
    out.end();
  }
  out.end();  // stbl
  out.end();  // minf
  out.end();  // mdia
  out.end();  // trak
  out.begin("mvex");
  out.beginFull("trex", 0, 0);
  out.u32(1);     // track id
  out.u32(1);     // sample description
  out.zeros(12);  // default duration, size and flags: each fragment gives its own
  out.end();
  out.end();  // mvex
  out.end();  // moov
  head.bytes = out.take();
  return head;
}

std::vector<uint8_t> fragmentHead(uint32_t sequence, uint64_t start,
                                  const std::vector<FragmentPacket>& packets) {
  Output out;
  if (packets.empty()) return {};
  const uint32_t duration = packets.front().duration;
  bool even = true;
  uint64_t payload = 0;
  for (const FragmentPacket& p : packets) {
    even = even && p.duration == duration;
    payload += p.size;
  }
  out.begin("moof");
  out.beginFull("mfhd", 0, 0);
  out.u32(sequence);
  out.end();
  out.begin("traf");
  // Offsets count from the movie fragment; one duration and size serve as
  // defaults, each packet is independent.
  out.beginFull("tfhd", 0, 0x020000 | kTfhdDefaultDuration | kTfhdDefaultSize | 0x20);
  out.u32(1);
  out.u32(duration);
  out.u32(packets.front().size);
  out.u32(0x02000000);
  out.end();
  out.beginFull("tfdt", 1, 0);
  out.u64(start);
  out.end();
  out.beginFull("trun", 0, kTrunDataOffset | kTrunSize | (even ? 0u : uint32_t(kTrunDuration)));
  out.u32(uint32_t(packets.size()));
  const uint64_t dataOffset = out.placeholder();
  for (const FragmentPacket& p : packets) {
    if (!even) out.u32(p.duration);
    out.u32(p.size);
  }
  out.end();  // trun
  out.end();  // traf
  out.end();  // moof
  out.patch32(dataOffset, uint32_t(out.position() + 8));
  out.u32(uint32_t(payload + 8));
  out.type("mdat");
  return out.take();
}

namespace {

// Every packet of the fragmented file open at `fd`, by its track runs.
bool walkFragments(int fd, const PacketVisitor& visit, std::string* error) {
  FragmentReader reader(fd);
  FragmentReader::Fragment f;
  while (reader.next(f)) reader.packets(visit);
  return !reader.failed() || fail(error, kNotWritten);
}

// Copies `bytes` from `at` in `in` to the output.
bool copyBytes(int in, uint64_t at, uint64_t bytes, Output& out) {
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(bytes, 1 << 16)));
  while (bytes > 0) {
    size_t n = size_t(std::min<uint64_t>(bytes, buf.size()));
    if (!readAt(in, buf.data(), n, at)) return false;
    out.bytes(buf.data(), n);
    if (!out.ok()) return false;
    at += n;
    bytes -= n;
  }
  return true;
}

}  // namespace

bool writeOrdinaryMp4(const std::filesystem::path& src, const std::filesystem::path& dst,
                      const Mp4Track& track, const std::vector<FragmentEnd>& expected,
                      uint64_t packets, std::string* error) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return fail(error, "can't reopen the fragmented file: " + std::string(std::strerror(errno)));
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string why = std::strerror(errno);
    ::close(in);
    return fail(error, why);
  }
  bool ok = true;
  // The packets, fragment by fragment, checked against what the writer noted.
  Output out(fd, kMp4HeadBytes);
  FragmentReader reader(in);
  FragmentReader::Fragment f;
  size_t fragments = 0;
  uint64_t total = 0, bytes = 0;
  while (ok && reader.next(f)) {
    total += f.packets;
    if (fragments >= expected.size() || f.end != uint64_t(expected[fragments].end) ||
        total != expected[fragments].packets) {
      ok = fail(error, kNotWritten);
      break;
    }
    ++fragments;
    if (!copyBytes(in, f.dataAt, f.bytes, out))
      ok = fail(error, out.ok() ? kNotWritten : std::strerror(out.error()));
    bytes += f.bytes;
  }
  if (ok && reader.failed()) ok = fail(error, kNotWritten);
  if (ok && (fragments != expected.size() || total != packets)) ok = fail(error, kLost);
  if (ok && !out.flush()) ok = fail(error, std::strerror(out.error()));
  if (ok) {
    auto head = mp4Head(bytes);
    if (!writeAt(fd, head.data(), head.size(), 0)) ok = fail(error, std::strerror(errno));
  }
  if (ok) {
    auto walk = [in](const PacketVisitor& visit, std::string* e) {
      return walkFragments(in, visit, e);
    };
    ok = writeMovieBox(fd, kMp4HeadBytes + bytes, track, kMp4HeadBytes, walk, error);
  }
  if (ok && ::fsync(fd) != 0) ok = fail(error, std::strerror(errno));
  ::close(fd);
  ::close(in);
  return ok;
}

}  // namespace tavlo
