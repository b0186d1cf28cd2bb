/*
 * Re-encodes a recording's me and them tracks into a separate staging directory unless both are
 * already compact, and proves each copy by decoding it. For each name in turn, a Track writer is
 * fed the decoded source, waited on, and its output's duration is checked against the source's.
 * The first failure ends the command and leaves earlier copies in place.
 */
#include "dirtools/compact.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "base/channel.h"
#include "base/process.h"
#include "dirtools/commands.h"
#include "dirtools/join.h"
#include "track/track.h"

namespace tavlo {
namespace fs = std::filesystem;

std::optional<StreamDescription> playbackAudioFormat(const StreamDescription& description) {
  // A zero format ID is read as a description that names no format.
  if (description.formatID == 0) return std::nullopt;
  return description;
}

bool isCompactAudio(const fs::path& file) {
  auto asset = Asset::open(file);
  if (asset->audioTracks().empty()) return false;
  const AssetTrack& track = asset->audioTracks().front();
  if (track.formats.empty()) return false;
  auto format = playbackAudioFormat(track.formats.front());
  if (!format) return false;
  float rate = track.estimatedDataRate;
  // A data rate of 0 is excluded by "rate > 0", so an unknown rate never counts as compact.
  return format->formatID == kFormatHEAAC && rate > 0 && rate <= 20000.0f;
}

Outcome compactAudio(Process& process, const fs::path& dir, const fs::path& out) {
  std::error_code ec;
  // weakly_canonical resolves symlinks and "." segments, so a link to dir, or "dir/.", is refused
  // too. ec keeps errors from throwing.
  if (fs::weakly_canonical(dir, ec) == fs::weakly_canonical(out, ec))
    return failed("compact: separate output directory required");
  if (isCompactAudio(dir / "me.m4a") && isCompactAudio(dir / "them.m4a")) {
    // Both compact: this prints "null" and returns before the staging directory is created.
    writeAll("null\n");
    return {};
  }
  returnLargeAllocations();
  // The staging directory may be new; the writer needs it to exist.
  fs::create_directories(out, ec);

  nlohmann::json report = nlohmann::json::object();
  for (const char* name : {"me", "them"}) {
    fs::path copy = out / (std::string(name) + ".m4a");
    auto track = Track::forFile(process, name, copy);
    track->openWriter();
    if (!track->hasWriter()) {
      track->cancel();
      return failed("compact: source could not be decoded");
    }
    auto sourceMs = decodedAudio(dir / (std::string(name) + ".m4a"), track.get());
    // The negated comparison also rejects NaN.
    if (!sourceMs || !(*sourceMs > 0)) {
      track->cancel();
      return failed("compact: source could not be decoded");
    }
    auto group = std::make_shared<Group>();
    track->finish(group);
    group->wait();
    if (!track->writerCompleted()) return failed("compact: decoded duration mismatch");
    auto outputMs = decodedAudio(copy, nullptr);
    // The copy may differ from its source by up to 1000 ms.
    if (!outputMs || std::fabs(*outputMs - *sourceMs) > 1000)
      return failed("compact: decoded duration mismatch");
    report[name] = {{"sourceMs", *sourceMs}, {"outputMs", *outputMs}};
  }
  writeAll(report.dump() + "\n");
  return {};
}

}  // namespace tavlo
