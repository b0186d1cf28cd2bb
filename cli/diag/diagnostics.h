// The diagnostic commands used by automated checks. Each ends the process.
#pragma once

#include <string>

namespace tavlo {

// writer-probe --dir DIR --me FILE --them FILE (needs `testing`).
[[noreturn]] void runWriterProbe();
// speech-clock RATE: places lines "ms frames" from standard input.
[[noreturn]] void runSpeechClock(double rate);
// decode FILE: 16 kHz mono float32 samples on standard output.
[[noreturn]] void runDecode(const std::string& file);

}  // namespace tavlo
