/*
 * Captures the audio of other processes. start creates a private process tap that excludes this
 * program's family, pairs it with the default output in a private aggregate device, and installs
 * an IO proc whose deliver call posts mono buffers with heard times to onBuffer on the work queue.
 * Listeners on the aggregate's rate and the tap's format call onRateChange when either changes.
 * Every failure after the tap exists goes through tearDown. stop resets the ids, so calling it
 * again does nothing.
 */
#include "capture/system_audio.h"

#include <string>

#include "base/channel.h"
#include "base/process.h"
#include "capture/objects.h"
#include "track/convert.h"

namespace tavlo {
namespace {

std::string whole(double hz) {
  return std::to_string(int64_t(hz));
}

// One IO cycle: the last buffer of the input list whose channel count is the
// tap's is the tap's stream.
void deliver(const AudioFormat& format, const SystemAudio::BufferFn& onBuffer, Process* process,
             const AudioBufferList& input, const AudioTimeStamp& time) {
  // Only interleaved or single-channel data is used, since just one buffer of the list gets
  // wrapped.
  if (!format.interleaved && format.channels != 1) return;
  const AudioBuffer* chosen = nullptr;
  // The scan runs from the end, so when two buffers have the tap's channel count, the later one is
  // used.
  for (size_t i = input.size(); i-- > 0;) {
    if (input[i].channels == format.channels) {
      chosen = &input[i];
      break;
    }
  }
  if (!chosen) return;
  auto pcm = pcmBufferOver(format, *chosen);
  if (!pcm) return;
  auto m = mono(*pcm, false);
  if (!m) return;
  std::optional<double> heard;
  if (time.flags & kAudioTimeStampHostTimeValid) heard = hostMs(*process, time.hostTime);
  process->work->async([onBuffer, m, heard] { onBuffer(m, heard); });
}

}  // namespace

SystemAudio::SystemAudio(Process& process, BufferFn onBuffer)
    : process_(process),
      onBuffer_(std::move(onBuffer)),
      self_(std::make_shared<SystemAudio*>(this)) {}

SystemAudio::~SystemAudio() = default;

std::optional<double> SystemAudio::nominalRate(AudioObjectId device) {
  double value = 0;
  uint32_t size = sizeof value;
  if (deviceServices().getPropertyData(device, address(kAudioDevicePropertyNominalSampleRate), {},
                                       size, &value) != 0 ||
      !(value > 0))
    return std::nullopt;
  return value;
}

std::optional<double> SystemAudio::tapRate(AudioObjectId tapId) {
  AudioStreamBasicDescription format;
  uint32_t size = sizeof format;
  if (deviceServices().getPropertyData(tapId, address(kAudioTapPropertyFormat), {}, size,
                                       &format) != 0 ||
      !(format.sampleRate > 0))
    return std::nullopt;
  return format.sampleRate;
}

void SystemAudio::watch(AudioObjectId object, uint32_t selector, std::function<void()> fn) {
  auto listener = std::make_shared<const PropertyListener>(
      [fn = std::move(fn)](std::span<const PropertyAddress>) { fn(); });
  auto where = address(selector);
  // A listener is recorded only if adding it succeeded, so stop removes only registered ones.
  if (deviceServices().addPropertyListener(object, where, *process_.work, listener) == 0)
    listeners_.push_back(Watch{object, where, listener});
}

bool SystemAudio::tearDown() {
  // Undoes whatever start has built so far and returns false, so each failure path can return it
  // directly.
  stop();
  return false;
}

bool SystemAudio::start() {
  auto& ds = deviceServices();

  auto description = TapDescription::stereoMixdownExcluding(tavloProcesses());
  description.uuid = newUuid();
  description.name = "Tavlo";
  description.isPrivate = true;
  description.muteBehavior = TapMuteBehavior::unmuted;

  Status status = ds.createProcessTap(description, tap);
  if (status != 0) {
    log("tap failed: " + std::to_string(status));
    // Zeroing keeps stop from destroying a tap that was never created.
    tap = 0;
    return false;
  }

  AudioStreamBasicDescription format;
  uint32_t size = sizeof format;
  status = ds.getPropertyData(tap, address(kAudioTapPropertyFormat), {}, size, &format);
  if (status != 0) {
    log("tap format failed: " + std::to_string(status));
    return tearDown();
  }

  auto output = defaultOutputUID();
  if (!output) {
    log("no output device");
    return tearDown();
  }

  // The default output is the main and only sub-device. The tap is listed by its uuid with drift
  // compensation and does not start automatically.
  Dictionary aggregate = {
      {kAudioAggregateDeviceNameKey, "Tavlo"},
      {kAudioAggregateDeviceUIDKey, newUuid()},
      {kAudioAggregateDeviceMainSubDeviceKey, *output},
      {kAudioAggregateDeviceSubDeviceListKey, {{{kAudioSubDeviceUIDKey, *output}}}},
      {kAudioAggregateDeviceIsPrivateKey, true},
      {kAudioAggregateDeviceIsStackedKey, false},
      {kAudioAggregateDeviceTapAutoStartKey, false},
      {kAudioAggregateDeviceTapListKey,
       {{{kAudioSubTapUIDKey, description.uuid}, {kAudioSubTapDriftCompensationKey, true}}}},
  };
  status = ds.createAggregateDevice(aggregate, agg);
  if (status != 0) {
    log("aggregate device failed: " + std::to_string(status));
    agg = 0;
    return tearDown();
  }

  // The device may run at another rate than the tap says; its rate is what
  // the buffers arrive at.
  if (auto deviceRate = nominalRate(agg); deviceRate && *deviceRate != format.sampleRate) {
    log("the tap says " + whole(format.sampleRate) + " Hz, the device runs at " +
        whole(*deviceRate) + " Hz");
    // A tap that reports 44100 Hz on a device running at 48000 Hz makes rate and the IO proc's
    // format 48000.
    format.sampleRate = *deviceRate;
  }

  auto pcmFormat = audioFormat(format);
  if (!pcmFormat) {
    log("tap format failed");
    return tearDown();
  }

  rate = format.sampleRate;
  // The tap's own rate is kept apart from format, which may have been corrected, and serves as the
  // tap watcher's baseline.
  auto startTapRate = tapRate(tap);

  std::weak_ptr<SystemAudio*> weak = self_;
  watch(agg, kAudioDevicePropertyNominalSampleRate, [weak] {
    auto self = weak.lock();
    if (!self) return;
    SystemAudio& me = **self;
    auto now = nominalRate(me.agg);
    // Compared with rate, which only start sets. onRateChange may be unset.
    if (now && *now != me.rate) {
      log("the device's rate changed to " + whole(*now) + " Hz");
      if (me.onRateChange) me.onRateChange();
    }
  });
  watch(tap, kAudioTapPropertyFormat, [weak, startTapRate] {
    auto self = weak.lock();
    if (!self) return;
    SystemAudio& me = **self;
    auto now = tapRate(me.tap);
    // If the starting tap rate could not be read, any readable rate counts as a change.
    if (now && (!startTapRate || *now != *startTapRate)) {
      log("the tap's rate changed to " + whole(*now) + " Hz");
      if (me.onRateChange) me.onRateChange();
    }
  });

  IOProcId id = 0;
  status = ds.createIOProc(
      agg,
      [format = *pcmFormat, onBuffer = onBuffer_, process = &process_](const AudioBufferList& input,
                                                                       const AudioTimeStamp& time) {
        deliver(format, onBuffer, process, input, time);
      },
      id);
  if (status != 0) {
    log("io proc failed: " + std::to_string(status));
    return tearDown();
  }
  // proc is set only once the IO proc exists, so stop stops and destroys only a real one.
  proc = id;

  status = ds.deviceStart(agg, id);
  if (status != 0) {
    log("start failed: " + std::to_string(status));
    return tearDown();
  }
  return true;
}

void SystemAudio::stop() {
  auto& ds = deviceServices();
  // Listeners are removed first. The IO proc is stopped before it is destroyed, and the aggregate,
  // which lists the tap, is destroyed before the tap.
  for (auto& w : listeners_)
    ds.removePropertyListener(w.object, w.address, *process_.work, w.listener);
  listeners_.clear();
  if (agg != 0) {
    if (proc) {
      ds.deviceStop(agg, *proc);
      ds.destroyIOProc(agg, *proc);
    }
    ds.destroyAggregateDevice(agg);
  }
  if (tap != 0) ds.destroyProcessTap(tap);
  tap = 0;
  agg = 0;
  proc.reset();
}

}  // namespace tavlo
