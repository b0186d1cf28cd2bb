// A Track turns the captured buffers of one source into one audio file whose
// timeline stays on the capture clock, and feeds the 16 kHz tap (pcm events,
// live speech) and the level meter.
//
// Not thread-safe: during `record` every call comes from `work`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/pcm.h"
#include "track/drift.h"

namespace tavlo {

class AssetWriter;       // platform/audio_file.h
class AssetWriterInput;  // platform/audio_file.h
class Converter;         // platform/audio_file.h

struct Process;  // base/process.h

class Track;
using TrackPtr = std::shared_ptr<Track>;

class Track {
 public:
  // The recorder's track: dir/"name.m4a", or dir/"name.N.m4a" for part N
  // (then an existing file is kept: the writer does not open over it).
  static TrackPtr inDirectory(Process& process, const std::string& name,
                              const std::filesystem::path& dir);
  // A track for one file, deleted first by openWriter.
  static TrackPtr forFile(Process& process, const std::string& name,
                          const std::filesystem::path& file);

  Track(Process& process, std::string name, std::filesystem::path url, bool fresh);
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Creates the HE-AAC writer (48 kHz, else 32 kHz) or logs why not.
  void openWriter();
  // Anchors if needed, writes the buffer at 48 kHz, feeds the tap.
  // `heardMs`: program-clock time of the first frame, for stamped sources;
  // it places every buffer (a jump re-anchors). `clockMs`: that time for a
  // source placed by it only when anchoring (the microphone: after that its
  // buffers follow each other). Either time lets the track follow the host
  // clock: where the source's clock drifts from it, both the file and the
  // tap are resampled by the measured ratio (see track/drift.h).
  // `arrivedMs`: for an unstamped buffer handed on later than it was
  // captured (the echo canceller holds "me" a little), the program time its
  // last frame arrived, which places it instead of the time now.
  void append(const PcmBuffer& buffer, std::optional<double> heardMs,
              std::optional<double> clockMs = std::nullopt,
              std::optional<double> arrivedMs = std::nullopt);
  // Writes one mono48 buffer at `pts`, or drops it.
  void write(const PcmBuffer& buffer);
  // Writes silence until `pts` reaches `frames`.
  void padTo(int64_t frames);
  // Sends what is pending and forgets the anchor.
  void resync();
  // Closes the file; enters `group` while the close is outstanding.
  void finish(const GroupPtr& group);
  // Cancels the writer and deletes the file.
  void cancel();
  // True when the writer finished and completed.
  bool writerCompleted() const;
  // True when a writer is open (or was, and has not been released).
  bool hasWriter() const;
  // True while the writer is in the writing state.
  bool writing() const;
  // True when the writer's input would take a buffer now.
  bool readyForMoreData() const;
  // Waits up to `seconds` for readyForMoreData(); returns at once when the
  // writer stops writing.
  bool waitUntilReady(double seconds) const;
  // The writer's movie fragment interval, in seconds (0 without a writer).
  double fragmentSeconds() const;

  // Tap: sends the first `n` pending samples as a pcm event (when streaming).
  void emit(int64_t n);
  void flushPending() { emit(int64_t(pending_.size())); }
  // Loudness since the previous call, 0..1 in steps of 0.001.
  double level();

  const std::string name;
  const std::filesystem::path url;
  const bool fresh;

  // Frames written at 48 kHz: the file's length.
  int64_t frames() const { return pts_; }
  // The anchor: the program time of the first frame since (re)anchoring;
  // absent when unanchored.
  std::optional<double> anchorMs() const { return baseMs_; }
  // 16 kHz samples tapped but not yet emitted.
  size_t pendingSamples() const { return pending_.size(); }
  // Whether emitted samples go out as pcm events (on by default).
  void setStreaming(bool on) { stream_ = on; }
  // The 16 kHz tap: each converted buffer and the program time of its first
  // sample.
  void setPcmTap(std::function<void(const PcmBuffer&, double)> fn) { onPcm16_ = std::move(fn); }
  // Called once when the file can no longer be written (a full disk, an I/O
  // error), after the log line that says why: on the caller's thread, or on
  // the writer's when finishing failed. The file keeps what was complete.
  void setOnWriteFailed(std::function<void()> fn) { onWriteFailed_ = std::move(fn); }

  // The source's clock against the host clock, for tests and logs.
  const Drift& drift() const { return drift_; }

 private:
  void tap(const PcmBuffer& buffer);
  void writeFailed();
  // Measures the source's clock by a buffer heard at `heardMs`, `ms` long,
  // and sets the converters' factors.
  void follow(double heardMs, double ms);

  Process& process_;
  int64_t pts_ = 0;               // frames written at 48 kHz
  std::optional<double> baseMs_;  // the anchor; absent when unanchored
  int64_t sentSince_ = 0;         // 16 kHz samples emitted since anchoring
  std::vector<float> pending_;    // 16 kHz samples not yet emitted
  std::optional<double> lastHeardEnd_;
  double sumSq_ = 0;
  int64_t count_ = 0;
  bool stream_ = true;
  double srcRate_ = 0;
  std::function<void(const PcmBuffer&, double)> onPcm16_;
  std::function<void()> onWriteFailed_;
  std::shared_ptr<AssetWriter> writer_;
  std::shared_ptr<AssetWriterInput> input_;
  std::shared_ptr<Converter> conv16_;
  std::shared_ptr<Converter> conv48_;
  AudioFormat srcFormat_;  // the format the converters were built for
  Drift drift_;
  int64_t made48_ = 0;     // frames the 48 kHz converter has made
  int64_t made16_ = 0;     // and the 16 kHz one
  bool followed_ = false;  // the host clock is followed (logged once)
  bool failed_ = false;    // the writer's failure was reported
};

// x rounded to `places` decimals, halves away from zero.
double rounded(double x, int places);

}  // namespace tavlo
