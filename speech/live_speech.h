// LiveSpeech transcribes one track while it is recorded: it feeds timed
// 16 kHz buffers to an on-device analyzer, sends every transcript result as a
// `speech` event, restarts the analyzer (at most five times in its life) when
// its result stream fails, and drains and finalises it at the end.
//
// Thread-safe: `feed` comes from the track's tap, `start`, `again` and
// `finish` from background tasks; every field is guarded by one lock that is
// never held while waiting for the analyzer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "platform/speech.h"
#include "speech/clock.h"

namespace tavlo {

class Converter;  // platform/audio_file.h
class ResultsTask;

class LiveSpeech : public std::enable_shared_from_this<LiveSpeech> {
 public:
  static constexpr int maxRestarts = 5;

  // Must be owned by a shared_ptr: the results task refers to it weakly.
  LiveSpeech(Process& process, std::string track, Locale locale,
             SpeechFramework* framework = speechFramework());
  ~LiveSpeech();
  LiveSpeech(const LiveSpeech&) = delete;
  LiveSpeech& operator=(const LiveSpeech&) = delete;

  // Builds and starts a new analyzer; true once buffers may be fed. Waits
  // for the analyzer: call it from a task.
  bool start();
  // Places `buffer` (heard at `atMs` program milliseconds) on the clock and
  // hands it to the analyzer; drops what it cannot use. Never waits beyond
  // the lock.
  void feed(const PcmBuffer& buffer, double atMs);
  // Writes `buffer` at time zero whatever the clock says, to provoke input
  // that goes back in time.
  void testOverlap(const PcmBuffer& buffer);
  // Ends the input, waits for the analyzer to finalise and for its results
  // to be sent. Safe whether or not the analyzer ever started.
  void finish();
  // Restarts after a failed result stream, unless finishing or out of tries.
  void again();

  const std::string track;
  const Locale locale;

 private:
  Process& process_;
  SpeechFramework* framework_;
  std::mutex lock_;
  std::shared_ptr<SpeechAnalyzer> analyzer_;
  std::shared_ptr<InputWriter> input_;
  std::optional<AudioFormat> format_;
  std::shared_ptr<Converter> conv_;
  SpeechClock clock_;
  std::shared_ptr<ResultsTask> task_;
  bool started_ = false;
  bool finishing_ = false;
  int restarts_ = 0;
};

using LiveSpeechPtr = std::shared_ptr<LiveSpeech>;

// The `speech` event for a result of `track`'s transcriber; nothing when the
// result's text is empty once trimmed.
std::optional<Event> speechEvent(const std::string& track, const TranscriptResult& result);

}  // namespace tavlo
