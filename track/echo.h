// The echo canceller of the "me" track: takes the microphone's buffers and
// what the speakers played ("them", the reference), each with the time it
// was heard, and hands on the microphone's audio with the speakers' echo
// taken out.
//
// The reference of a microphone frame is the speakers' sound at the same
// heard time, moved by the echo's delay, which it measures itself (by the
// correlation of the two signals' loudness over the last 1.5 s, 0 to
// 500 ms) and follows when it changes; the engine (platform/echo.h) finds
// the echo path within its reach of that. Its output is used from the start
// and then only while it has lately been seen taking much out while the
// speakers sounded, so a microphone that hears no speakers (headphones)
// keeps its sound. A frame waits for the reference
// to reach its time at most `kEchoWaitMs`; when the reference is absent
// (none came for that long, or `farGone` was called) frames pass through
// unchanged, and they always come out in order and with their own times.
//
// Not thread-safe: during `record` every call comes from `work`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio_file.h"
#include "platform/echo.h"
#include "platform/pcm.h"

namespace tavlo {

// The longest a microphone frame waits for its reference; frames are checked
// on every call, so one that would wait longer than this before the next
// check passes through unchanged once it has waited `kEchoWaitMs - 50`.
inline constexpr double kEchoWaitMs = 250;

class EchoCanceller {
 public:
  // Receives the microphone's audio (mono 48 kHz) in order: `heardMs` is the
  // heard time of its first frame where the microphone gave one, `arrivedMs`
  // the program time its last frame reached the canceller.
  using Sink =
      std::function<void(const PcmBuffer& buffer, std::optional<double> heardMs, double arrivedMs)>;

  // Nothing, after one log line, when no engine can be set up.
  static std::unique_ptr<EchoCanceller> make(Sink sink);
  EchoCanceller(std::unique_ptr<EchoEngine> engine, Sink sink);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // A buffer of the speakers' sound heard at `heardMs` (absent: it ends at
  // `nowMs`).
  void far(const PcmBuffer& buffer, std::optional<double> heardMs, double nowMs);
  // A microphone buffer; `heardMs` as for the track (absent: it ends at
  // `nowMs`).
  void near(const PcmBuffer& buffer, std::optional<double> heardMs, double nowMs);
  // Hands on the frames that have waited too long.
  void poll(double nowMs);
  // The reference stopped (system capture stopped, rebuilt, paused): frames
  // pass through until it comes back.
  void farGone();
  // Hands on everything held and starts over on the next buffer (pause,
  // finish, a rebuilt microphone). The echo's delay and the engine's state
  // are kept.
  void flush();

  // The echo's delay behind the reference, once measured.
  std::optional<double> delayMs() const { return delayMs_; }
  // Microphone frames whose echo was cancelled, and frames passed through
  // (no reference, or no echo found in it).
  int64_t processedFrames() const { return processed_; }
  int64_t passedFrames() const { return passed_; }

 private:
  struct Segment {  // one microphone buffer on the canceller's sample count
    int64_t start;
    int64_t count;
    std::optional<double> heardMs;
    double arrivedMs;
    double atMs;  // the canceller's time of its first sample
  };
  double timeOf(int64_t n) const;  // heard time of sample n
  double arrivedOf(int64_t n) const;
  void run(double nowMs);
  void frame(int64_t k, bool withFar);
  void estimate();
  void handOn(int64_t upTo);
  void farAt(double ms, float* out) const;
  bool farLive(double nowMs) const;

  std::unique_ptr<EchoEngine> engine_;
  Sink sink_;
  std::shared_ptr<Converter> nearConv_, farConv_;

  // Microphone samples since the start, from `nearBase_` on.
  std::vector<float> near_;
  int64_t nearBase_ = 0;
  int64_t nearEnd_ = 0;
  std::deque<Segment> segments_;
  std::optional<double> nearNextMs_;  // where the next buffer is expected
  int64_t framed_ = 0;                // samples run through the engine
  int64_t handed_ = 0;                // samples handed on
  int64_t skip_ = 0;                  // engine output still to drop (its latency)
  std::vector<float> out_;            // processed, not yet handed on
  std::vector<float> history_;        // the engine's latency of input, for passing through

  // The reference: samples from `farStartMs_` on.
  std::vector<float> far_;
  double farStartMs_ = 0;
  std::optional<double> farArrivedMs_;

  // Loudness of 5 ms blocks, microphone and reference at the same time.
  std::deque<float> nearLoud_, farLoud_;
  std::vector<float> nearScratch_, farScratch_;  // for estimate(), kept to save allocations
  int sinceEstimate_ = 0;
  std::optional<double> delayMs_;
  std::optional<double> candidateMs_;
  int candidateVotes_ = 0;
  double removedIn_ = 0, removedOut_ = 0;  // energy in and out while the speakers sound
  int removedFrames_ = 0;
  bool judged_ = false;               // a first half second has been judged
  std::optional<double> echoSeenMs_;  // when the engine was last seen taking echo out

  int64_t processed_ = 0, passed_ = 0;
};

}  // namespace tavlo
