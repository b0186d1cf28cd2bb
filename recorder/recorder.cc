/*
 * Runs one recording on the work queue. The constructor creates both tracks and routes microphone
 * buffers into "me" (through the echo canceller when it exists) and system buffers into "them",
 * and start() opens the writers, starts the captures and registers the device listeners and the
 * 100 ms level timer. Host commands and device listeners then drive pause, resume, microphone
 * choice and recovery, and finish() ends it all. Capture, timer and listener callbacks are wrapped
 * by guarded around the weak pointer to self_, so one that fires after the Recorder is gone does
 * nothing. Microphone recovery goes restartMic, then the delayed runMicRebuild, then retryMic with
 * back-off; system audio has one delayed rebuild.
 */
#include "recorder/recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/channel.h"
#include "base/process.h"
#include "capture/objects.h"
#include "capture/permissions.h"

namespace tavlo {
namespace {

// Only a code; the write-failed warning builds its own event because it also names the track.
void warn(Process& process, const char* code) {
  send(process, {{"t", "warn"}, {"code", code}});
}

// Only spaces and tabs count as blank, at both ends: "  ABC-123\t" gives "ABC-123", and an empty
// or all-blank string gives "".
std::string trimmed(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

// Runs `fn` on the recorder if it still exists.
template <typename Fn>
auto guarded(std::weak_ptr<Recorder*> weak, Fn fn) {
  // The weak pointer refers to the shared Recorder* held in self_; once the Recorder is destroyed,
  // lock() fails and the call and its arguments are dropped.
  return [weak = std::move(weak), fn = std::move(fn)](auto&&... args) {
    if (auto self = weak.lock()) fn(**self, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

// Only builds objects and wires callbacks; no file is opened and no device is started until
// start().
Recorder::Recorder(Process& process, std::string dir)
    : process(process),
      me(Track::inDirectory(process, "me", dir)),
      them(Track::inDirectory(process, "them", dir)),
      micUID(process.argValue("--mic")),
      endProcess([] { exitProcess(0); }),
      self_(std::make_shared<Recorder*>(this)) {
  // The microphone's heard times place it when its track anchors (start,
  // resume, a new microphone); after that its buffers follow each other and
  // the times only let the track follow the host clock.
  if (process.hasArg("--echo-cancel")) {
    // The canceller's cleaned output is what reaches "me"; its heard time still anchors the track,
    // and its arrival time is passed on with it.
    echo = EchoCanceller::make(guarded(
        weak(), [](Recorder& r, const PcmBuffer& buffer, std::optional<double> heardMs,
                   double arrivedMs) { r.me->append(buffer, std::nullopt, heardMs, arrivedMs); }));
  }
  // Microphone buffers are dropped while paused or finishing; otherwise they go to the canceller
  // as the near end, stamped with the current time, or straight to "me".
  mic = std::make_unique<Mic>(process, guarded(weak(), [](Recorder& r, const PcmBufferPtr& buffer,
                                                          std::optional<double> heardMs) {
                                if (r.paused || r.finishing) return;
                                if (r.echo) {
                                  r.echo->near(*buffer, heardMs, nowMs(r.process));
                                  return;
                                }
                                r.me->append(*buffer, std::nullopt, heardMs);
                              }));
  // System buffers are written to "them" before being handed to the canceller as its reference,
  // and are likewise dropped while paused or finishing.
  sys = std::make_unique<SystemAudio>(
      process,
      guarded(weak(), [](Recorder& r, const PcmBufferPtr& buffer, std::optional<double> heardMs) {
        if (r.paused || r.finishing) return;
        r.them->append(*buffer, heardMs);
        if (r.echo) r.echo->far(*buffer, heardMs, nowMs(r.process));
      }));
  // A rate change goes through the same delayed, coalescing rebuild as an output-device change.
  sys->onRateChange = guarded(weak(), [](Recorder& r) { r.rebuildSystem(); });
  // The other track, the taps and the levels go on; the host learns that
  // this track's file stopped growing.
  for (auto& track : {me, them}) {
    // The failing track keeps being fed; only this warning, naming the track, reaches the host.
    track->setOnWriteFailed([&process, name = track->name] {
      send(process, {{"t", "warn"}, {"code", "write-failed"}, {"track", name}});
    });
  }
}

// Listeners and pending work items hold the recorder weakly, so cancelling the timer and removing
// the engine observer is all the cleanup needed.
Recorder::~Recorder() {
  if (observer_) deviceServices().removeEngineObserver(observer_);
  if (timer) timer->cancel();
}

// The handler ignores which addresses changed; it runs on the work queue on every change of
// `selector` on the system object.
void Recorder::listen(uint32_t selector, std::function<void()> handler) {
  auto listener = std::make_shared<const PropertyListener>(
      [handler = std::move(handler)](std::span<const PropertyAddress>) { handler(); });
  deviceServices().addPropertyListener(systemObject, PropertyAddress{selector}, *process.work,
                                       listener);
}

void Recorder::start() {
  me->openWriter();
  them->openWriter();

  if (auto locale = process.argValue("--speech")) startSpeech(*locale);

  // A chosen microphone that is not present is dropped at once, so the start uses the default and
  // reports it with a null uid.
  std::optional<AudioObjectId> chosen;
  if (micUID) {
    chosen = micDevice(*micUID);
    if (!chosen) {
      log("the chosen microphone isn't here: using the default microphone");
      micUID.reset();
    }
  }
  mic->device = chosen;
  // A failed first start does not stop the recording: retryMic makes micTries 1 and schedules a
  // rebuild 2^0 = 1 s later.
  if (!mic->start()) {
    log("recording without the microphone for now: trying again");
    retryMic();
  }
  // The choice is kept only while the microphone has a device of its own; otherwise the recording
  // follows the default input.
  if (!mic->device) micUID.reset();
  reportMic();

  startSystem();

  // First tick 0.1 s after start, then every 0.1 s.
  timer = std::make_unique<Timer>(*process.work, 0.1, 0.1,
                                  guarded(weak(), [](Recorder& r) { r.levelTick(); }));

  listen(kAudioHardwarePropertyDefaultOutputDevice,
         guarded(weak(), [](Recorder& r) { r.rebuildSystem(); }));
  // A new default input matters only while following the default; a chosen microphone ignores it.
  listen(kAudioHardwarePropertyDefaultInputDevice, guarded(weak(), [](Recorder& r) {
           if (!r.micUID) r.rebuildMic(0.3);
         }));
  // A capture that is down (its device went, its server went, or it failed
  // to start) is tried again on every change of the devices, also the one
  // that shows a sound server back.
  listen(kAudioHardwarePropertyDevices, guarded(weak(), [](Recorder& r) {
           // A microphone counts as down when it has no engine or its engine is not running.
           bool micDown = !r.mic->engine || !r.mic->engine->isRunning();
           if ((r.micUID && !micDevice(*r.micUID)) || micDown) r.rebuildMic(0.3);
           // A system capture with agg == 0 is rebuilt on every device change, which is also the
           // only retry it gets after a failure.
           if (r.sys->agg == 0) r.rebuildSystem();
         }));

  // Posted on the engine's thread: only the engine crosses over to `work`.
  auto onWork = guarded(weak(), [](Recorder& r, const AudioEnginePtr& engine) {
    // Only the microphone's own engine triggers a restart; configuration changes of any other
    // engine are ignored here.
    if (engine == r.mic->engine) r.restartMic();
  });
  // The observer runs on the engine's thread, so it only posts the engine to `work`, where the
  // guarded callback checks that the recorder still exists.
  observer_ = deviceServices().observeEngineConfigurationChange(
      [onWork, work = process.work](const AudioEnginePtr& engine) {
        work->async([onWork, engine] { onWork(engine); });
      });
}

void Recorder::resyncMe() {
  if (echo) echo->flush();
  me->resync();
}

// Once finishing, no more level events go out.
void Recorder::levelTick() {
  if (finishing) return;
  if (echo) echo->poll(nowMs(process));
  Event level = {{"t", "level"}};
  // Paused levels are sent as the integers 0, not the tracks' measured levels.
  if (paused) {
    level["me"] = 0;
    level["them"] = 0;
  } else {
    level["me"] = me->level();
    level["them"] = them->level();
  }
  send(process, level);
}

void Recorder::finish() {
  if (finishing) return;
  // Set first so capture callbacks, ticks and delayed rebuilds that arrive later do nothing.
  finishing = true;
  if (timer) timer->cancel();
  mic->stop();
  sys->stop();
  // The canceller is flushed before the tracks so its last cleaned samples still reach "me".
  if (echo) {
    echo->flush();
    char line[96];
    std::snprintf(line, sizeof line, "echo: cancelled in %.1f s of me, %.1f s passed through",
                  double(echo->processedFrames()) / 100, double(echo->passedFrames()) / 100);
    log(line);
  }
  me->flushPending();
  them->flushPending();
  // The recording lasted until now, also when a capture was down at the end
  // (a sound server that went away and never came back).
  int64_t end = std::max({me->frames(), them->frames(), int64_t(nowMs(process) * 48.0)});
  me->padTo(end);
  them->padTo(end);
  auto group = std::make_shared<Group>();
  me->finish(group);
  them->finish(group);
  if (!speech.empty()) finishSpeech(group);
  // endProcess runs on outQ only after both tracks, and speech if any, have released the group.
  group->notify(globalQueue(), [out = process.outQ, done = endProcess] { out->async(done); });
}

// Matching is exact and case-sensitive; "mic" needs one space after it, and the test commands are
// accepted only when process.testing is set.
void Recorder::command(const std::string& line) {
  if (line == "pause") {
    paused = true;
    // On pause the canceller is flushed and told its reference is gone, and the tracks' pending
    // data is written; resume re-anchors both tracks on the host clock.
    if (echo) {
      echo->flush();
      echo->farGone();
    }
    me->flushPending();
    them->flushPending();
  } else if (line == "resume") {
    paused = false;
    me->resync();
    them->resync();
  } else if (line == "stop") {
    finish();
  } else if (line.rfind("mic ", 0) == 0) {
    chooseMic(trimmed(line.substr(4)));
  } else if (process.testing && line == "test-mic-restart") {
    // Posted to `work` so that the stop and the restart or rebuild run like a device event.
    process.work->async(guarded(weak(), [](Recorder& r) {
      if (r.mic->engine) r.mic->engine->stop();
      r.restartMic();
    }));
  } else if (process.testing && line == "test-mic-rebuild") {
    process.work->async(guarded(weak(), [](Recorder& r) {
      if (r.mic->engine) r.mic->engine->stop();
      r.rebuildMic(0.3);
    }));
  } else {
    log("unknown command: " + line);
  }
}

// Device recovery

void Recorder::startSystem() {
  // Permission 0 starts the capture now, 1 refuses it for good, and any other answer asks and
  // waits.
  int answer = audioCapturePermission();
  if (answer == 0) {
    // After a refusal sysAllowed stays false, so this start only warns.
    if (sysAllowed && sys->start()) return;
    sysDown = true;
    warn(process, "no-system-audio");
    return;
  }
  if (answer == 1) {
    sysAllowed = false;
    warn(process, "no-system-audio");
    return;
  }
  sysAsking = true;
  // The answer may come on another thread; it is posted to `work` before captureAnswered runs.
  auto onWork = guarded(weak(), [](Recorder& r, bool granted) { r.captureAnswered(granted); });
  requestAudioCapture([onWork, work = process.work](bool granted) {
    work->async([onWork, granted] { onWork(granted); });
  });
}

// A refusal is recorded and warned even after finish; a grant after finish starts nothing.
void Recorder::captureAnswered(bool granted) {
  sysAsking = false;
  if (!granted) {
    sysAllowed = false;
    warn(process, "no-system-audio");
    return;
  }
  if (finishing) return;
  if (sys->start()) return;
  sysDown = true;
  warn(process, "no-system-audio");
}

void Recorder::rebuildSystem() {
  // Each call cancels the pending rebuild and schedules a new one 0.3 s out, so changes at 0, 0.1
  // and 0.2 s rebuild once, at 0.5 s.
  if (sysRebuild) sysRebuild->cancel();
  sysRebuild = process.work->after(0.3, guarded(weak(), [](Recorder& r) { r.runSystemRebuild(); }));
}

void Recorder::runSystemRebuild() {
  // No rebuild while finishing, after a refusal, or while the permission request is outstanding.
  if (finishing || !sysAllowed || sysAsking) return;
  sys->stop();
  // The canceller loses its reference and "them" re-anchors before the new capture starts.
  if (echo) echo->farGone();
  them->resync();
  if (sys->start()) {
    sysDown = false;
  } else if (!sysDown) {
    // Once until it runs again: a server that is away fails every rebuild.
    sysDown = true;
    warn(process, "no-system-audio");
  }
  // Sent after every attempt, also a failed one, so a failure sends "no-system-audio" then
  // "device-changed".
  warn(process, "device-changed");
}

void Recorder::restartMic() {
  if (finishing) return;
  resyncMe();
  // The engine is restarted in place only if the microphone follows the default or its chosen
  // device is still present; otherwise, or when the restart fails, a rebuild follows 0.3 s later.
  if (!micUID || micDevice(*micUID)) {
    if (mic->restart()) {
      micGone = false;
      warn(process, "device-changed");
      reportMic();
      return;
    }
    log("restarting the microphone failed: building it again");
  }
  rebuildMic(0.3);
}

void Recorder::rebuildMic(double after) {
  // Same coalescing as rebuildSystem: only the last requested rebuild runs.
  if (micRebuild) micRebuild->cancel();
  micRebuild = process.work->after(after, guarded(weak(), [](Recorder& r) { r.runMicRebuild(); }));
}

void Recorder::runMicRebuild() {
  if (finishing) return;
  if (micUID && !micDevice(*micUID)) {
    log("the chosen microphone went away: using the default microphone");
    micUID.reset();
    warn(process, "mic-gone");
  }
  mic->stop();
  resyncMe();
  // nullopt makes the microphone follow the default input.
  mic->device = micUID ? micDevice(*micUID) : std::nullopt;
  if (mic->start()) {
    micTries = 0;
    micGone = false;
    // The chosen microphone did not end up as the device, so the choice is dropped and the host
    // told.
    if (micUID && !mic->device) {
      micUID.reset();
      warn(process, "mic-gone");
    }
    warn(process, "device-changed");
    reportMic();
    return;
  }
  // micTries counts failed attempts since the last success and is raised by retryMic below, so at
  // most three failures in a row log this (tries 0, 1 and 2).
  if (micTries <= 2) log("microphone lost");
  // No input device left at all (unplugged, or the sound server went away):
  // the host learns once that the recording goes on without the microphone.
  if (!micGone && !defaultInput()) {
    micGone = true;
    warn(process, "no-mic");
  }
  retryMic();
}

// Delay 2^(tries-1) s capped at 5: tries 1, 2, 3, 4, 5 wait 1, 2, 4, 5, 5 s. From the second
// failure on, a chosen microphone is given up for the default.
void Recorder::retryMic() {
  if (finishing) return;
  ++micTries;
  if (micTries > 1 && micUID) {
    log("the chosen microphone won't start: using the default microphone");
    micUID.reset();
    warn(process, "mic-gone");
  }
  rebuildMic(std::min(std::pow(2.0, micTries - 1), 5.0));
}

void Recorder::reportMic() {
  // A null uid means following the default; a null name means no device was found or it has no
  // name.
  auto device = mic->device ? mic->device : defaultInput();
  Event event = {{"t", "mic"}, {"uid", nullptr}, {"name", nullptr}};
  if (micUID) event["uid"] = *micUID;
  if (device) {
    if (auto name = stringProp(*device, kAudioObjectPropertyName)) event["name"] = *name;
  }
  send(process, event);
}

void Recorder::chooseMic(const std::string& uid) {
  std::optional<std::string> choice;
  // "auto" means follow the default input.
  if (uid != "auto") choice = uid;
  // An unknown device changes nothing; the host gets the current microphone as the answer.
  if (choice && !micDevice(*choice)) {
    log("no microphone " + uid + " here");
    reportMic();
    return;
  }
  // The optionals compare equal also when both are empty, so "auto" while already following a
  // running default only answers.
  if (choice == micUID && mic->engine) {
    reportMic();
    return;
  }
  micUID = choice;
  resyncMe();
  std::optional<AudioObjectId> target;
  if (choice) target = micDevice(*choice);
  if (!target) target = defaultInput();
  if (target && mic->move(*target)) {
    // After a move to the default, device is cleared so the microphone keeps following the
    // default.
    if (!choice) mic->device.reset();
    warn(process, "device-changed");
    reportMic();
    return;
  }
  log("moving the microphone failed: building it again");
  // A failed move rebuilds without delay.
  rebuildMic(0);
}

}  // namespace tavlo
