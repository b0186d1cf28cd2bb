// What the simulated devices and players sound like, and the host clock
// their audio is stamped with: shared by the simulated platform and the
// simulated sound server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sim/sim.h"

namespace tavlo {

// One line on standard error, in one write: the simulated platform sits
// below the host channel and cannot use its log.
void simLog(const std::string& line);

// Host clock ticks at `seconds` of the executor's clock.
uint64_t ticksAt(double seconds);

// Fills `n` samples of `source` for the stream whose first frame is heard at
// `t0` seconds, at `rate`, every `stride` floats from `out`; adds to what is
// there when `add`. The device's clock takes `pace` frames a second of host
// time (its skew; `rate` when 0). A file source is read once per process.
void render(const SimSource& source, double t0, double rate, uint32_t n, float* out, size_t stride,
            float gain = 1, bool add = false, double pace = 0);

}  // namespace tavlo
