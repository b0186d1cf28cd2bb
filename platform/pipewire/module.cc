// The entry of the PipeWire backend when it is built as a module the
// shipped program loads at run time (platform/linux/devices.cc).
#include "platform/pipewire/pipewire_server.h"

extern "C" __attribute__((visibility("default"))) void tavlo_server_pipewire(
    tavlo::server::ConnectionSource* out) {
  *out = tavlo::pw::sharedServer();
}
