#include "dirtools/join.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/process.h"
#include "dirtools/commands.h"
#include "dirtools/parts.h"
#include "platform/audio_file.h"

namespace tavlo {
namespace fs = std::filesystem;

namespace {

const char* const kTracks[] = {"me", "them"};

// Frame position of a start in milliseconds, clamped to what a Track can
// reach instead of overflowing.
int64_t framesAt(double startMs) {
  double frames = std::trunc(startMs * 48);
  if (frames >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return int64_t(frames);
}

// The decoder output that join and compact ask for.
const PcmSettings kDecoded{48000, 1, true, false};

// Offline copies wait for the encoder for as long as it keeps writing
// (bounded only against a writer that hangs), where a live recording drops
// audio after one second: on a loaded machine that second can pass.
void awaitWriter(const Track& track) {
  track.waitUntilReady(120);
}

bool isEmptyFile(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return !ec && size == 0;
}

// Decoded samples gathered into writes of half a second. The reader hands
// out about 21 ms at a time, and each write costs the writer's thread a
// hand-off: a write per buffer spent several percent of compact's time on
// locks and wakeups. A whole second per write cost more than it saved: its
// copies are large enough for malloc to map and unmap each one. Each write
// must advance the track by its own length.
class Batched {
 public:
  explicit Batched(Track& track) : track_(track) {}
  bool add(const float* samples, uint32_t n) {
    while (n > 0) {
      uint32_t have = batch_.frameLength();
      uint32_t take = std::min(n, batch_.frameCapacity() - have);
      std::copy(samples, samples + take, batch_.channel(0) + have);
      batch_.setFrameLength(have + take);
      samples += take;
      n -= take;
      if (batch_.frameLength() == batch_.frameCapacity() && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    uint32_t n = batch_.frameLength();
    if (n == 0) return true;
    int64_t before = track_.frames();
    awaitWriter(track_);
    track_.write(batch_);
    batch_.setFrameLength(0);
    return track_.frames() == before + n;
  }

 private:
  Track& track_;
  PcmBuffer batch_{mono48, 24000};
};

// The reader's mono 48 kHz samples of `buffer`, or null when it holds
// anything else.
const PcmBuffer* monoSamples(const SampleBuffer& buffer) {
  const PcmBuffer* samples = buffer.data();
  int64_t n = buffer.numSamples();
  if (!samples || samples->format().channels != 1 || n < 1 || n > UINT32_MAX ||
      samples->frameLength() != n)
    return nullptr;
  return samples;
}

// Writes every decoded buffer of `reader` into `track`.
bool copied(AssetReader& reader, Track& track, int64_t number) {
  Batched out(track);
  while (auto buffer = reader.copyNextSampleBuffer()) {
    const PcmBuffer* samples = monoSamples(*buffer);
    if (!samples) {
      log("join: bad audio in part " + std::to_string(number));
      return false;
    }
    if (!out.add(samples->channel(0), samples->frameLength())) return false;
  }
  return out.flush() && reader.status() == ReaderStatus::completed;
}

// The state of one run: what was retired, whether anything failed.
struct JoinRun {
  Process& process;
  fs::path dir;
  std::set<int64_t> retired;
  bool failed = false;
};

// The track counts as joined when its part-0 file already covers every
// later part on the timeline (a run that was stopped after putting the
// joined file in place).
bool alreadyJoined(const std::vector<PartEntry>& parts) {
  if (parts.empty() || parts[0].number != 0) return false;
  double d0 = Asset::open(parts[0].url)->duration();
  if (!std::isfinite(d0)) return false;
  for (size_t k = 1; k < parts.size(); k++) {
    // An empty part holds no audio to cover.
    if (isEmptyFile(parts[k].url)) continue;
    double dk = Asset::open(parts[k].url)->duration();
    double sk = parts[k].startMs / 1000;
    if (!std::isfinite(dk) || !(sk < d0 - 0.001) || !(dk + sk <= d0 + 0.1)) return false;
  }
  return true;
}

}  // namespace

namespace {

// Decodes the parts in order onto the joined track. False after cleaning up
// the joined file.
bool stitched(const std::vector<PartEntry>& parts, Track& joined, int& readable) {
  for (auto& entry : parts) {
    std::string fileName = entry.url.filename().string();
    if (entry.number >= 1 && isEmptyFile(entry.url)) {
      log("join: " + fileName + " is empty; skipped");
      continue;
    }
    auto asset = Asset::open(entry.url);
    auto reader = asset->audioTracks().empty() ? nullptr : AssetReader::make(asset);
    if (!reader) {
      log("join: unreadable " + fileName + "; keeping all parts");
      return false;
    }
    if (!reader->addOutput(asset->audioTracks().front(), kDecoded)) return false;
    if (!reader->startReading()) {
      log("join: can't read " + fileName + ": " + reader->errorDescription());
      return false;
    }
    // Silence up to the part's start, in the writer's own pieces.
    int64_t target = framesAt(entry.startMs);
    while (joined.frames() < target) {
      int64_t before = joined.frames();
      awaitWriter(joined);
      joined.padTo(std::min(target, before + 4800));
      if (joined.frames() == before) return false;
    }
    if (!copied(*reader, joined, entry.number)) return false;
    readable++;
  }
  return true;
}

// Puts the verified joined file in place of the track's file, keeping every
// part it replaces in "original".
bool committed(const std::vector<PartEntry>& parts, const fs::path& joinedPath, JoinRun& run,
               const std::string& name) {
  fs::path base = run.dir / (name + ".m4a");
  std::error_code ec;
  for (auto& entry : parts) {
    ec = retainAudio(entry.url, run.dir);
    if (ec) break;
  }
  // rename() replaces an existing file atomically, so a reader sees either
  // the old track file or the joined one.
  if (!ec) fs::rename(joinedPath, base, ec);
  if (ec) {
    log("join: can't write " + base.string() + ": " + ec.message());
    return false;
  }
  for (auto& entry : parts) {
    if (entry.number < 1) continue;
    std::error_code ignored;
    fs::remove(entry.url, ignored);
    run.retired.insert(entry.number);
  }
  return true;
}

// One track: false when it failed.
bool joinedTrack(const std::string& name, JoinRun& run) {
  auto parts = partsOf(name, run.dir);
  bool anyPart = false;
  for (auto& entry : parts) anyPart |= entry.number >= 1;
  if (!anyPart) return true;

  for (auto& entry : parts) {
    if (!std::isfinite(entry.startMs) || entry.startMs < 0) {
      log("join: missing or invalid part timeline");
      return false;
    }
  }

  if (alreadyJoined(parts)) {
    std::error_code ec;
    for (auto& entry : parts) {
      if (entry.url == parts[0].url) continue;
      ec = retainAudio(entry.url, run.dir);
      if (ec) break;
    }
    for (size_t k = 0; !ec && k < parts.size(); k++) {
      if (parts[k].number < 1) continue;
      fs::remove(parts[k].url, ec);
      if (!ec) run.retired.insert(parts[k].number);
    }
    if (ec) {
      log("join: couldn't retain recovered parts: " + ec.message());
      return false;
    }
    return true;
  }

  fs::path joinedPath = run.dir / (name + ".joined.m4a");
  std::error_code ignored;
  fs::remove(joinedPath, ignored);
  auto joined = Track::forFile(run.process, name, joinedPath);
  joined->openWriter();
  int readable = 0;
  if (!stitched(parts, *joined, readable)) {
    joined->cancel();
    fs::remove(joinedPath, ignored);
    return false;
  }
  if (readable == 0) {
    log("join: nothing readable for " + name);
    joined->cancel();
    return false;
  }

  auto group = std::make_shared<Group>();
  joined->finish(group);
  group->wait();
  std::optional<double> decoded;
  if (joined->writerCompleted()) decoded = decodedAudio(joinedPath, nullptr);
  if (!decoded || std::fabs(*decoded - double(joined->frames()) / 48) > 1000) {
    log("join: could not write the joined file for " + name);
    fs::remove(joinedPath, ignored);
    return false;
  }
  return committed(parts, joinedPath, run, name);
}

// Part metadata whose part has no file left in either track: left behind
// when an earlier run stopped between retiring parts and deleting their
// metadata.
std::vector<fs::path> orphanedMetadata(const fs::path& dir) {
  std::set<int64_t> live;
  for (auto name : kTracks)
    for (auto& entry : partsOf(name, dir)) live.insert(entry.number);
  std::vector<fs::path> orphans;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() <= 10 || file.rfind("part.", 0) != 0) continue;
    if (file.compare(file.size() - 5, 5, ".json") != 0) continue;
    auto number = parsedInteger(file.substr(5, file.size() - 10));
    if (!number || *number < 1 || "part." + std::to_string(*number) + ".json" != file) continue;
    if (!live.count(*number)) orphans.push_back(it->path());
  }
  return orphans;
}

}  // namespace

Outcome joinParts(Process& process, const fs::path& dir) {
  returnLargeAllocations();
  JoinRun run{process, dir, {}, false};
  for (auto name : kTracks)
    if (!joinedTrack(name, run)) run.failed = true;
  // Each failure was logged where it happened.
  if (run.failed) return {1, ""};
  std::error_code ignored;
  for (int64_t number : run.retired)
    fs::remove(dir / ("part." + std::to_string(number) + ".json"), ignored);
  for (auto& orphan : orphanedMetadata(dir)) fs::remove(orphan, ignored);
  return {};
}

std::optional<double> decodedAudio(const fs::path& file, Track* into) {
  auto asset = Asset::open(file);
  if (asset->audioTracks().empty()) return std::nullopt;
  auto reader = AssetReader::make(asset);
  if (!reader || !reader->addOutput(asset->audioTracks().front(), kDecoded) ||
      !reader->startReading())
    return std::nullopt;
  int64_t frames = 0;
  std::optional<Batched> out;
  if (into) out.emplace(*into);
  while (auto buffer = reader->copyNextSampleBuffer()) {
    int64_t n = buffer->numSamples();
    if (n <= 0) continue;
    if (out) {
      const PcmBuffer* samples = monoSamples(*buffer);
      if (!samples || !out->add(samples->channel(0), samples->frameLength())) return std::nullopt;
    }
    frames += n;
  }
  if (out && !out->flush()) return std::nullopt;
  if (reader->status() != ReaderStatus::completed) return std::nullopt;
  return double(frames) / 48;
}

}  // namespace tavlo
