/*
 * Prints a finished recording's longest duration and, for each track, the format of its first
 * audio track, as one JSON line. It refuses while any part above 0 or any part metadata file
 * remains. It fails on a part with no audio track or whose duration is not a finite non-negative
 * number.
 */
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "base/channel.h"
#include "base/process.h"
#include "dirtools/commands.h"
#include "dirtools/compact.h"
#include "dirtools/parts.h"

namespace tavlo {
namespace fs = std::filesystem;

Outcome inspectAudio(const fs::path& dir) {
  nlohmann::json tracks = nlohmann::json::object();
  double longestMs = 0;
  for (const char* name : {"me", "them"}) {
    auto parts = partsOf(name, dir);
    for (auto& entry : parts)
      if (entry.number > 0) return failed("inspect: recording still has unjoined parts");
    for (auto& entry : parts) {
      auto asset = Asset::open(entry.url);
      double seconds = asset->duration();
      if (!(std::isfinite(seconds) && seconds >= 0) || asset->audioTracks().empty())
        return failed("inspect: unreadable " + entry.url.filename().string());
      const AssetTrack& track = asset->audioTracks().front();
      double ms = seconds * 1000;
      longestMs = std::max(longestMs, ms);
      // A track with no readable format still counts toward the longest duration but gets no entry
      // in "tracks".
      if (track.formats.empty()) continue;
      auto format = playbackAudioFormat(track.formats.front());
      if (!format) continue;
      tracks[name] = {{"formatID", format->formatID},
                      {"sampleRate", format->sampleRate},
                      {"channels", format->channels},
                      {"bitsPerSecond", track.estimatedDataRate},
                      {"durationMs", ms}};
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    // Matches names that start with "part." and end with ".json".
    if (file.size() >= 9 && file.rfind("part.", 0) == 0 &&
        file.compare(file.size() - 5, 5, ".json") == 0)
      return failed("inspect: recording still has part metadata");
  }
  // Durations are whole sample counts over a time scale; rounding to a
  // nanosecond first keeps 10000.000000001 from becoming 10001.
  double whole = std::ceil(std::round(longestMs * 1e6) / 1e6);
  nlohmann::json report = {{"durationMs", int64_t(whole)}, {"tracks", tracks}};
  writeAll(report.dump() + "\n");
  return {};
}

}  // namespace tavlo
