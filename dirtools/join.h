// Joining the parts of a recording into one file per track, and the decoder
// that join and compact use to copy and verify audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "track/track.h"

namespace tavlo {

// Decodes `file` to 48 kHz mono and returns its length in milliseconds;
// nothing when it cannot be read to its end. With `into`, every decoded
// frame is also written into that track. Logs nothing.
std::optional<double> decodedAudio(const std::filesystem::path& file, Track* into);

}  // namespace tavlo
