// Mic captures the microphone through an audio engine's input node: it binds
// the engine to a chosen input device (or the default), makes the client
// side follow the hardware rate, and hands a mono copy of each ~100 ms
// buffer (first channel only) and the program time its first frame was
// heard (when the engine stamps it) to `onBuffer` on the work queue.
//
// All operations run on the work queue. Buffers queued before a stop may
// still arrive after it.
#pragma once

#include <functional>
#include <optional>

#include "platform/devices.h"
#include "platform/pcm.h"

namespace tavlo {

struct Process;  // base/process.h

class Mic {
 public:
  using BufferFn = std::function<void(const PcmBufferPtr& buffer, std::optional<double> heardMs)>;

  Mic(Process& process, BufferFn onBuffer);
  Mic(const Mic&) = delete;
  Mic& operator=(const Mic&) = delete;

  // Builds and starts a new engine; expects no engine.
  bool start();
  // Starts the stopped engine again (true at once if it is running).
  bool restart();
  // Rebinds the engine to `device`; on failure the engine stays stopped and
  // `device` unchanged.
  bool move(AudioObjectId to);
  // Removes the tap, stops and drops the engine.
  void stop();

  AudioEnginePtr engine;                // absent when idle
  std::optional<AudioObjectId> device;  // absent: the default input

 private:
  bool tap(AudioEngine& engine);
  bool choose(AudioObjectId device, InputNode& node);

  Process& process_;
  BufferFn onBuffer_;
};

}  // namespace tavlo
