// The native PipeWire connection as the server-backed device services see
// it (platform/server.h).
#pragma once

#include "platform/server.h"

namespace tavlo::pw {

// The process's shared PipeWire connection (Connection::shared()) behind the
// server interface: the same object while that connection lives.
server::ConnectionSource sharedServer();

}  // namespace tavlo::pw
