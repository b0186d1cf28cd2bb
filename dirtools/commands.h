// The commands that work on a recording directory.
#pragma once

#include <filesystem>

#include "base/process.h"

namespace tavlo {

// Each returns what the process ends with; the entry logs the message and
// exits with the status.

// Stitches the parts of each track; logs each failure as it happens, so a
// failed join carries no message of its own.
Outcome joinParts(Process& process, const std::filesystem::path& dir);
// Prints the format of a finished directory on standard output.
Outcome inspectAudio(const std::filesystem::path& dir);
// Writes a re-encoded copy into `out` and its report on standard output.
Outcome compactAudio(Process& process, const std::filesystem::path& dir,
                     const std::filesystem::path& out);

}  // namespace tavlo
