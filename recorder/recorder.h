// The recording of one `record` run: the tracks "me" (microphone) and "them"
// (system audio), the capture sources that feed them, the level timer, the
// host's line commands, and the recovery from device trouble.
//
// Made on the main thread; from start() on, every operation runs on `work`,
// so nothing here is locked. Listeners, delayed rebuilds and capture
// callbacks hold it weakly; in the program it lives until the process ends.
//
// The system capture is started only from idle. While the audio-capture
// permission request is outstanding (`sysAsking`), a system rebuild does
// nothing, so an output-device change in that window cannot start the
// capture ahead of the answer; the granted answer then starts it once, on
// the output device current at that moment. Every later start comes from a
// rebuild, which stops the capture first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/mic.h"
#include "capture/system_audio.h"
#include "platform/dispatch.h"
#include "track/echo.h"
#include "track/track.h"

namespace tavlo {

class LiveSpeech;

class Recorder {
 public:
  // Computes the track file names in `dir`; opens and starts nothing.
  Recorder(Process& process, std::string dir);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens both tracks, starts speech, microphone, system audio, the level
  // timer and the device watches. Once, first.
  void start();
  // Stops capture, pads both files to one length, closes them and, once
  // they are closed, calls `endProcess` on outQ. Only the first call acts.
  void finish();
  // One line of standard input: pause, resume, stop, mic ID|auto, and the
  // test commands.
  void command(const std::string& line);

  // Device recovery.
  void startSystem();
  void rebuildSystem();
  void restartMic();
  void rebuildMic(double after = 0.3);
  void retryMic();
  void reportMic();
  void chooseMic(const std::string& uid);

  // Live speech (speech wiring): startSpeech returns at once; finishSpeech
  // enters `group` and releases it when the transcribers are done or after
  // at most 4 s.
  void startSpeech(const std::string& locale);
  void finishSpeech(const GroupPtr& group);

  Process& process;
  TrackPtr me, them;
  // With --echo-cancel: takes "me" from the microphone and hands it on to
  // the track without the speakers' echo ("them" is its reference).
  std::unique_ptr<EchoCanceller> echo;
  std::unique_ptr<Mic> mic;          // always present
  std::unique_ptr<SystemAudio> sys;  // always present
  bool paused = false;
  bool finishing = false;
  bool sysAllowed = true;
  bool sysAsking = false;  // the audio-capture request is outstanding
  std::unique_ptr<Timer> timer;
  WorkItemPtr micRebuild, sysRebuild;
  int micTries = 0;
  bool micGone = false;  // "no-mic" was sent and no microphone started since
  bool sysDown = false;  // "no-system-audio" was sent and no system start succeeded since
  std::optional<std::string> micUID;
  std::map<std::string, std::shared_ptr<LiveSpeech>> speech;
  // Ends the process, queued on outQ when both files are closed. Tests
  // replace it.
  std::function<void()> endProcess;

 private:
  std::weak_ptr<Recorder*> weak() const { return self_; }
  void listen(uint32_t selector, std::function<void()> handler);
  void levelTick();
  // Hands on what the echo canceller holds, then re-anchors "me".
  void resyncMe();
  void captureAnswered(bool granted);
  void runSystemRebuild();
  void runMicRebuild();

  std::shared_ptr<Recorder*> self_;
  uint64_t observer_ = 0;
};

}  // namespace tavlo
