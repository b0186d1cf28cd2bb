// Which sound-server backend the shipped program's devices use.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavlo {

enum class AudioBackend { pulse, pipewire };

// The backend that `forced` (TAVLO_AUDIO_BACKEND: "pulse" or "pipewire";
// null or empty for none) names, or else PipeWire's own API when
// `pipewireAnswers()` says a PipeWire daemon answers, libpulse otherwise.
// Nothing for any other value, with the line to log in `why`.
std::optional<AudioBackend> audioBackend(const char* forced,
                                         const std::function<bool()>& pipewireAnswers,
                                         std::string* why);

}  // namespace tavlo
