// The commands that work on a recording directory.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tavlo {

struct Process;  // main/process.h

// Stitches the parts of each track; returns the process status.
int32_t joinParts(Process& process, const std::filesystem::path& dir);
// Prints the format of a finished directory; fails (exit 1) on errors.
void inspectAudio(const std::filesystem::path& dir);
// Writes a re-encoded copy into `out`; fails (exit 1) on errors.
void compactAudio(Process& process, const std::filesystem::path& dir,
                  const std::filesystem::path& out);

}  // namespace tavlo
