// The layout of a recording directory: the parts of each track and the
// "original" folder that keeps retired files alive as hard links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavlo {

// One file of a track: part 0 is "name.m4a", part N "name.N.m4a".
struct PartEntry {
  int64_t number = 0;
  std::filesystem::path url;
  // Milliseconds from the start of the recording; NaN when part N's
  // metadata is missing or unreadable.
  double startMs = 0;
};

// The track's files in `dir`, sorted by part number (stable). Never fails:
// unreadable pieces are left out or carry a NaN start.
std::vector<PartEntry> partsOf(const std::string& track, const std::filesystem::path& dir);

// The start recorded in dir/"part.N.json", NaN when it cannot be read.
double partStartMs(int64_t number, const std::filesystem::path& dir);

// A fresh random UUID in upper-case canonical text form.
std::string uuidText();

// Hard-links `file` into dir/"original" under "<uuid>-<file name>", making
// the folder when needed. The file itself stays. Returns the error, if any.
std::error_code retainAudio(const std::filesystem::path& file, const std::filesystem::path& dir);

}  // namespace tavlo
