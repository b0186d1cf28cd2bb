// The diagnostic commands used by automated checks. The run* commands
// without a result end the process themselves.
#pragma once

#include <cstdio>
#include <string>

#include "base/process.h"

namespace tavlo {

// writer-probe --dir DIR --me FILE --them FILE (needs `testing`).
[[noreturn]] void runWriterProbe(Process& process);
// speech-clock RATE: places lines "ms frames" from standard input.
[[noreturn]] void runSpeechClock(double rate);
// The work of speech-clock: one clock at `rate`, one answer on `out` for
// each line of `in` that reads as "ms frames" and lies in the clock's domain.
void placeClockLines(double rate, FILE* in, FILE* out);
// decode FILE: 16 kHz mono float32 samples on standard output. Returns what
// the process ends with.
Outcome runDecode(const std::string& file);

}  // namespace tavlo
