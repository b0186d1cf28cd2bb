// Which sound-server backend the shipped program's devices use, and where
// it finds what it loads at run time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/server.h"

namespace tavlo {

enum class AudioBackend { pulse, pipewire };

// The backend that `forced` (TAVLO_AUDIO_BACKEND: "pulse" or "pipewire";
// null or empty for none) names, or else PipeWire's own API when
// `pipewireAnswers()` says a PipeWire daemon answers, libpulse otherwise.
// Nothing for any other value, with the line to log in `why`.
std::optional<AudioBackend> audioBackend(const char* forced,
                                         const std::function<bool()>& pipewireAnswers,
                                         std::string* why);

// The folder of the running executable; empty when it cannot be read.
std::string programDir();

// Each backend is a module of its own ("tavlo-audio-pulse.so",
// "tavlo-audio-pipewire.so") linked to its server's client library, so the
// program starts where only one of them is installed. Modules are looked
// for in `../lib/tavlo-audio/` from the executable's folder, then in that
// folder (a build tree). Nothing, with the loader's reason in `why`, when
// the module or its client library cannot be loaded.
std::optional<server::ConnectionSource> backendServer(AudioBackend backend, std::string* why);

}  // namespace tavlo
