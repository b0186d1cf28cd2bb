// The diagnostic commands used by automated checks. Each ends the process.
#pragma once

#include <cstdio>
#include <string>

namespace tavlo {

struct Process;  // main/process.h

// writer-probe --dir DIR --me FILE --them FILE (needs `testing`).
[[noreturn]] void runWriterProbe(Process& process);
// speech-clock RATE: places lines "ms frames" from standard input.
[[noreturn]] void runSpeechClock(double rate);
// The work of speech-clock: one clock at `rate`, one answer on `out` for
// each line of `in` that reads as "ms frames" and lies in the clock's domain.
void placeClockLines(double rate, FILE* in, FILE* out);
// decode FILE: 16 kHz mono float32 samples on standard output.
[[noreturn]] void runDecode(const std::string& file);

}  // namespace tavlo
