// The entry of the PulseAudio backend when it is built as a module the
// shipped program loads at run time (platform/linux/devices.cc).
#include "platform/pulse/pulse_server.h"

extern "C" __attribute__((visibility("default"))) void tavlo_server_pulse(
    tavlo::server::ConnectionSource* out) {
  *out = tavlo::pulse::sharedServer();
}
