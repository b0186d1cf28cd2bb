// SystemAudio captures what the computer plays, less the host application's
// family of processes: a process tap, wrapped in a private aggregate device
// on the default output, whose IO callback hands a mono copy of each cycle
// and the time it was heard to `onBuffer` on the work queue. It watches the
// device's and the tap's rates and calls `onRateChange` when either changes;
// the owner then stops and starts it again.
//
// start, stop and the listeners run on the work queue; the IO callback runs
// on the device's IO thread and touches nothing of this object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/devices.h"
#include "platform/pcm.h"

namespace tavlo {

struct Process;  // base/process.h

class SystemAudio {
 public:
  using BufferFn = std::function<void(const PcmBufferPtr& buffer, std::optional<double> heardMs)>;

  SystemAudio(Process& process, BufferFn onBuffer);
  // Releases the callbacks only: the owner stops it first.
  ~SystemAudio();
  SystemAudio(const SystemAudio&) = delete;
  SystemAudio& operator=(const SystemAudio&) = delete;

  // Builds tap, aggregate device, listeners and IO callback and starts the
  // device; expects an idle object. False after any failure, with
  // everything this call made torn down again.
  bool start();
  // Removes the listeners, tears down IO callback, device and tap. Safe at
  // any time.
  void stop();

  static std::optional<double> nominalRate(AudioObjectId device);
  static std::optional<double> tapRate(AudioObjectId tap);

  AudioObjectId tap = 0;
  AudioObjectId agg = 0;
  std::optional<IOProcId> proc;
  std::function<void()> onRateChange;
  double rate = 0;  // the rate the IO callback reads its buffers at

 private:
  struct Watch {
    AudioObjectId object;
    PropertyAddress address;
    ListenerPtr listener;
  };

  void watch(AudioObjectId object, uint32_t selector, std::function<void()> fn);
  bool tearDown();  // stop(), then false

  Process& process_;
  BufferFn onBuffer_;
  std::vector<Watch> listeners_;
  // Listeners hold this weakly; it goes with the object.
  std::shared_ptr<SystemAudio*> self_;
};

}  // namespace tavlo
