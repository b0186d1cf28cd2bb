// The process-wide values, set once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/pcm.h"

namespace tavlo {

class Recorder;

extern Queue* outQ;     // "tavlo.out": every write to standard output
extern Queue* work;     // "tavlo.work": every operation of the recorder
extern double started;  // wall-clock seconds at start-up
extern std::vector<std::string> args;
extern int64_t part;
extern double startOffsetMs;
extern uint64_t startedHost;  // host ticks at start-up
extern double hostMsPerTick;
extern AudioFormat mono16;
extern AudioFormat mono48;
extern uint32_t systemObject;  // the audio system object, 1
extern bool testing;           // TAVLO_AUDIO_TEST is exactly "1"
extern std::string dir;        // the directory commands' --dir
extern Recorder* recorder;     // the one recorder of `record`

// Sets the values above in their order. `testEnv` is the value of
// TAVLO_AUDIO_TEST, or nullptr when unset. Queues come from the current
// executor.
void initProcess(std::vector<std::string> arguments, const char* testEnv);

// The element after the first one equal to `name`; nothing when `name` is
// absent or last.
std::optional<std::string> argValue(const std::string& name);

// "+"/"-" and decimal digits only, fitting 64 bits; nothing otherwise.
std::optional<int64_t> parsedInteger(const std::string& text);
// A finite C-locale floating-point number consuming the whole text, with no
// leading white space; nothing otherwise (inf and nan included).
std::optional<double> parsedMs(const std::string& text);

// Logs `message` and exits with status 1.
[[noreturn]] void fail(const std::string& message);

}  // namespace tavlo
