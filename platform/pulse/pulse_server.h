// The libpulse connection as the server-backed device services see it
// (platform/server.h).
#pragma once

#include "platform/server.h"

namespace tavlo::pulse {

// The process's shared libpulse connection (Connection::shared()) behind the
// server interface: the same object while that connection lives.
server::ConnectionSource sharedServer();

}  // namespace tavlo::pulse
