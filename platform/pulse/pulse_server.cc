/*
 * Puts the libpulse connection behind the generic server interface. `positionOf` folds a libpulse
 * channel position into the stereo-downmix `Position`, `served()` turns the current mirror into
 * the generic snapshot through the shared `servedSnapshot` helper, and `sharedServer` hands out
 * the process's connection through the shared core's `serving` template.
 */
#include "platform/pulse/pulse_server.h"

#include <pulse/pulseaudio.h>

#include "platform/pulse/pulse.h"

namespace tavlo::pulse {
namespace {

server::Position positionOf(int p) {
  switch (p) {
    case PA_CHANNEL_POSITION_INVALID:
      return server::Position::unknown;
    case PA_CHANNEL_POSITION_FRONT_LEFT:
    case PA_CHANNEL_POSITION_REAR_LEFT:
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
    case PA_CHANNEL_POSITION_SIDE_LEFT:
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return server::Position::left;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_REAR_RIGHT:
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return server::Position::right;
    case PA_CHANNEL_POSITION_LFE:
      return server::Position::lfe;
    // Every other non-negative position (mono, the centres, aux channels) belongs to both sides. A
    // negative value other than INVALID is still unknown.
    default:
      return p < 0 ? server::Position::unknown : server::Position::middle;
  }
}

}  // namespace

server::Snapshot Connection::served() const {
  Snapshot s = snapshot();
  return soundserver::servedSnapshot(s, s.sinkInputs, &positionOf);
}

server::ConnectionSource sharedServer() {
  return soundserver::serving<Connection>();
}

}  // namespace tavlo::pulse
