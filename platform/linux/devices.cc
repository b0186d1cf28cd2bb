// The shipped program's devices come from the sound server through libpulse
// (PulseAudio, or PipeWire's PulseAudio server).
#include "platform/pulse/pulse_server.h"
#include "platform/server_devices.h"

namespace tavlo {

DeviceServices& deviceServices() {
  static DeviceServices& services = makeServerDevices(pulse::sharedServer());
  return services;
}

}  // namespace tavlo
