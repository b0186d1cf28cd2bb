// The shipped program's devices come from the sound server: through
// PipeWire's own API where a PipeWire daemon answers, through libpulse
// otherwise (PulseAudio). TAVLO_AUDIO_BACKEND=pulse|pipewire forces one.
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/backend.h"
#include "platform/pipewire/pipewire.h"
#include "platform/pipewire/pipewire_server.h"
#include "platform/pulse/pulse_server.h"
#include "platform/server_devices.h"

namespace tavlo {

std::optional<AudioBackend> audioBackend(const char* forced,
                                         const std::function<bool()>& pipewireAnswers,
                                         std::string* why) {
  std::string name = forced ? forced : "";
  if (name == "pulse") return AudioBackend::pulse;
  if (name == "pipewire") return AudioBackend::pipewire;
  if (!name.empty()) {
    if (why)
      *why = "unknown audio backend \"" + name + "\" in TAVLO_AUDIO_BACKEND: use pulse or pipewire";
    return std::nullopt;
  }
  return pipewireAnswers() ? AudioBackend::pipewire : AudioBackend::pulse;
}

namespace {

DeviceServices& chosenServices() {
  std::string why;
  auto backend = audioBackend(
      std::getenv("TAVLO_AUDIO_BACKEND"), [] { return pw::Connection::shared() != nullptr; }, &why);
  if (!backend) {
    // One line, and device services that find no server: every device call
    // fails, as with no sound server at all.
    why += "\n";
    ssize_t ignored = ::write(2, why.data(), why.size());
    (void)ignored;
    return makeServerDevices([] { return std::shared_ptr<server::Connection>(); });
  }
  return makeServerDevices(*backend == AudioBackend::pipewire ? pw::sharedServer()
                                                              : pulse::sharedServer());
}

}  // namespace

DeviceServices& deviceServices() {
  static DeviceServices& services = chosenServices();
  return services;
}

}  // namespace tavlo
