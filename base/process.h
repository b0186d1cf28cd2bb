// The process-wide values: one Process, built by the entry at start-up and
// handed to what reads them. Its values are set once and only read afterwards,
// apart from the directory and the recorder, set when the command is known.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/pcm.h"

namespace tavlo {

class Recorder;

// The formats of the 16 kHz tap and of every frame written to a track file.
inline constexpr AudioFormat mono16{16000, 1, false};
inline constexpr AudioFormat mono48{48000, 1, false};
// The audio system object.
inline constexpr uint32_t systemObject = 1;
// CLOCK_MONOTONIC ticks are nanoseconds.
inline constexpr double hostMsPerTick = 1.0 / 1000000.0;

struct Process {
  // Sets the values in their order: queues from `clock`, the start-up
  // instants, the arguments and what they say. `testEnv` is the value of
  // TAVLO_AUDIO_TEST, or nullptr when unset.
  Process(Executor& clock, std::vector<std::string> arguments, const char* testEnv);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The element after the first one equal to `name`; nothing when `name` is
  // absent or last.
  std::optional<std::string> argValue(const std::string& name) const;
  // True when some argument equals `name`.
  bool hasArg(const std::string& name) const;

  const std::unique_ptr<Queue> outQueue;   // "tavlo.out": every write to standard output
  const std::unique_ptr<Queue> workQueue;  // "tavlo.work": every operation of the recorder
  Queue* const outQ;
  Queue* const work;
  const double started;  // wall-clock seconds at start-up
  const std::vector<std::string> args;
  const int64_t part;            // --part, 0 by default
  const double startOffsetMs;    // --start-ms, 0 by default
  const uint64_t startedHost;    // host ticks at start-up
  const bool testing;            // TAVLO_AUDIO_TEST is exactly "1"
  std::string dir;               // the directory commands' --dir
  Recorder* recorder = nullptr;  // the one recorder of `record`

  // Called on `work` after a write to standard output failed (base/channel.h).
  std::mutex handlerMu;
  std::function<void()> writeFailed;
};

// "+"/"-" and decimal digits only, fitting 64 bits; nothing otherwise.
std::optional<int64_t> parsedInteger(const std::string& text);
// A finite C-locale floating-point number consuming the whole text, with no
// leading white space; nothing otherwise (inf and nan included).
std::optional<double> parsedMs(const std::string& text);

// What a one-shot command ends with: the process's exit status, and the line
// the entry logs before it exits (none when empty).
struct Outcome {
  int32_t status = 0;
  std::string message;
};
// The failure of a command: status 1 after `message`.
inline Outcome failed(std::string message) {
  return {1, std::move(message)};
}

}  // namespace tavlo
