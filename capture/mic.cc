/*
 * Captures the microphone through an audio engine. start builds an engine and, if device is set,
 * binds it through choose, clearing device so the default input is used when that fails. tap then
 * makes the input unit's client side follow the hardware rate and installs a tap on bus 0, and
 * only after that is the engine prepared and started. Each tapped buffer becomes mono, gets a
 * heard time when its host time is valid, and is posted to the work queue for onBuffer. restart
 * and move reuse the stored engine and remove the old tap before tap installs a new one.
 */
#include "capture/mic.h"

#include <string>

#include "base/channel.h"
#include "base/process.h"
#include "track/convert.h"

namespace tavlo {
namespace {

// Truncates toward zero for log text, so 44100.0 becomes "44100".
std::string whole(double hz) {
  return std::to_string(int64_t(hz));
}

}  // namespace

Mic::Mic(Process& process, BufferFn onBuffer) : process_(process), onBuffer_(std::move(onBuffer)) {}

bool Mic::choose(AudioObjectId to, InputNode& node) {
  AudioUnit* unit = node.audioUnit();
  if (!unit) {
    log("no microphone unit");
    return false;
  }
  Status status = unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global,
                                    0, &to, sizeof to);
  // A non-zero status leaves the unit's device unchanged; start reacts by resetting device, so the
  // default input is captured instead.
  if (status != 0) {
    log("couldn't choose the microphone: " + std::to_string(status));
    return false;
  }
  return true;
}

bool Mic::tap(AudioEngine& eng) {
  InputNode& node = eng.inputNode();
  if (AudioUnit* unit = node.audioUnit()) {
    AudioStreamBasicDescription hardware, client;
    uint32_t size = sizeof hardware;
    // Element 1's input scope holds the hardware format and its output scope the client format the
    // engine reads. With hardware at 48000 Hz and client at 44100 Hz, the client is set to 48000
    // and taps become 4800 frames.
    if (unit->getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &hardware,
                          size) == 0 &&
        hardware.sampleRate > 0) {
      size = sizeof client;
      if (unit->getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client,
                            size) == 0 &&
          client.sampleRate != hardware.sampleRate) {
        log("the microphone runs at " + whole(hardware.sampleRate) + " Hz, not " +
            whole(client.sampleRate) + ": following it");
        client.sampleRate = hardware.sampleRate;
        Status status = unit->setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                          1, &client, sizeof client);
        // A refused rate only logs; the tap then uses the client rate as it stands, so 44100 Hz
        // gives 4410-frame buffers.
        if (status != 0) log("couldn't set the microphone's rate: " + std::to_string(status));
      }
    }
  }
  AudioFormat format = node.inputFormat(0);
  if (!(format.sampleRate > 0) || format.channels == 0) {
    log("no microphone");
    return false;
  }
  // The block keeps only the callback and the process, never this object.
  auto onBuffer = onBuffer_;
  Process* process = &process_;
  // The buffer size is a tenth of the rate, about 100 ms: 48000 Hz gives 4800 frames and 16000 Hz
  // gives 1600.
  node.installTap(0, uint32_t(format.sampleRate / 10),
                  [onBuffer, process](const PcmBuffer& buffer, const AudioTimeStamp& when) {
                    auto m = mono(buffer, true);
                    std::optional<double> heard;
                    if (when.flags & kAudioTimeStampHostTimeValid)
                      heard = hostMs(*process, when.hostTime);
                    // A failed mono conversion drops the buffer. Posting means onBuffer runs on
                    // the work queue, not on the thread that calls the tap.
                    if (m) process->work->async([onBuffer, m, heard] { onBuffer(m, heard); });
                  });
  return true;
}

bool Mic::start() {
  auto eng = deviceServices().makeEngine();
  if (!eng) {
    log("no microphone");
    return false;
  }
  InputNode& node = eng->inputNode();
  if (device && !choose(*device, node)) device.reset();
  if (!tap(*eng)) return false;
  eng->prepare();
  std::string error;
  if (!eng->start(error)) {
    log("microphone failed: " + error);
    // The tap is removed and the local engine is dropped, so engine stays empty after a failed
    // start.
    node.removeTap(0);
    return false;
  }
  engine = eng;
  return true;
}

bool Mic::restart() {
  if (!engine) return false;
  if (engine->isRunning()) return true;
  // Reinstalling makes tap read the formats again, so a rate change made while the engine was
  // stopped sets the new buffer size.
  engine->inputNode().removeTap(0);
  if (!tap(*engine)) return false;
  engine->prepare();
  std::string error;
  if (!engine->start(error)) {
    log("microphone restart failed: " + error);
    return false;
  }
  return true;
}

bool Mic::move(AudioObjectId to) {
  if (!engine) return false;
  engine->stop();
  InputNode& node = engine->inputNode();
  node.removeTap(0);
  if (!choose(to, node)) return false;
  if (!tap(*engine)) return false;
  engine->prepare();
  std::string error;
  if (!engine->start(error)) {
    log("microphone move failed: " + error);
    return false;
  }
  // device changes only after the engine runs again. An earlier failure leaves the engine stopped
  // with no tap.
  device = to;
  return true;
}

void Mic::stop() {
  if (!engine) return;
  engine->inputNode().removeTap(0);
  engine->stop();
  engine.reset();
}

}  // namespace tavlo
