// The shipped program's devices come from the sound server: through
// PipeWire's own API where a PipeWire daemon answers, through libpulse
// otherwise (PulseAudio). TAVLO_AUDIO_BACKEND=pulse|pipewire forces one.
// Each backend is loaded at run time; one whose client library is missing
// is skipped for the other.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/backend.h"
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

std::string programDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::optional<server::ConnectionSource> backendServer(AudioBackend backend, std::string* why) {
  const std::string name = backend == AudioBackend::pulse ? "pulse" : "pipewire";
  const std::string file = "tavlo-audio-" + name + ".so";
  const std::string dir = programDir();
  std::string error = "no program folder";
  void* module = nullptr;
  for (const std::string& path : {dir + "/../lib/tavlo-audio/" + file, dir + "/" + file}) {
    if (dir.empty()) break;
    if (!std::filesystem::exists(path)) {
      error = file + " not found beside the program";
      continue;
    }
    // Never closed: its connection lives as long as the process.
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) break;
    const char* e = ::dlerror();
    error = e ? e : "dlopen failed";
    break;
  }
  using Entry = void (*)(server::ConnectionSource*);
  auto entry =
      module ? reinterpret_cast<Entry>(::dlsym(module, ("tavlo_server_" + name).c_str())) : nullptr;
  if (!entry) {
    if (why) *why = "audio backend " + name + " not loaded: " + (module ? "no entry" : error);
    return std::nullopt;
  }
  server::ConnectionSource source;
  entry(&source);
  return source;
}

namespace {

void logLine(std::string line) {
  line += "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

// Device services that find no server: every device call fails, as with no
// sound server at all.
DeviceServices& noServices() {
  return makeServerDevices([] { return std::shared_ptr<server::Connection>(); });
}

DeviceServices& chosenServices() {
  std::string why, pipewireWhy, pulseWhy;
  std::optional<server::ConnectionSource> pipewire, pulse;
  const char* forced = std::getenv("TAVLO_AUDIO_BACKEND");
  auto backend = audioBackend(
      forced,
      [&] {
        pipewire = backendServer(AudioBackend::pipewire, &pipewireWhy);
        return pipewire && (*pipewire)() != nullptr;
      },
      &why);
  if (!backend) {
    logLine(why);
    return noServices();
  }
  if (*backend == AudioBackend::pipewire) {
    if (!pipewire) pipewire = backendServer(AudioBackend::pipewire, &pipewireWhy);
    if (pipewire) return makeServerDevices(*pipewire);
    logLine(pipewireWhy);
    return noServices();
  }
  pulse = backendServer(AudioBackend::pulse, &pulseWhy);
  if (pulse) return makeServerDevices(*pulse);
  // Without libpulse, PipeWire's own API is the only way to a server, even
  // one that does not answer yet.
  if (!forced || !*forced) {
    if (pipewire) return makeServerDevices(*pipewire);
    logLine(pipewireWhy);
  }
  logLine(pulseWhy);
  return noServices();
}

}  // namespace

DeviceServices& deviceServices() {
  static DeviceServices& services = chosenServices();
  return services;
}

}  // namespace tavlo
