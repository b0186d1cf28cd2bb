// The stream format the directory tools report, and what counts as compact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/audio_file.h"

namespace tavlo {

// The format a decoder plays a track's stream in (format descriptions are
// read as the richest decodable format already); nothing when the
// description names no format.
std::optional<StreamDescription> playbackAudioFormat(const StreamDescription& description);

// True for HE-AAC whose estimated data rate is above 0 and at most
// 20000 bit/s. False for a missing or unreadable file.
bool isCompactAudio(const std::filesystem::path& file);

}  // namespace tavlo
