// Capture timing helpers of the sound-server backend: when a stream's frames
// were heard on the host clock, and a mixer that lays several streams on one
// timeline by those times.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tavlo {

// Heard times of one stream of frames: an anchor (the host time at which
// frame 0 was heard) plus frames / rate. A chunk is never heard after it
// arrives, and arrives late by a varying delay, so the anchor follows the
// lower envelope of (arrival - frames / rate): it drops to any lower
// observation at once and rises by at most `kCreepPpm` of the elapsed time,
// which follows a capture clock that runs slow. Observations that stay more
// than `kStallNs` above it (the stream stalled or lost frames) move it up
// for good.
class HeardClock {
 public:
  static constexpr double kCreepPpm = 500;
  static constexpr int64_t kStallNs = 60'000'000;
  static constexpr int kStallCount = 8;

  explicit HeardClock(double rate) : rate_(rate) {}

  // The chunk ending before frame `end` arrived at host time `ns`.
  void observe(int64_t end, int64_t ns);
  bool anchored() const { return anchored_; }
  // Host time of frame `frame`; nothing before the first observation.
  std::optional<int64_t> at(int64_t frame) const;
  double rate() const { return rate_; }

 private:
  double rate_;
  bool anchored_ = false;
  double anchorNs_ = 0;
  int64_t lastNs_ = 0;
  int high_ = 0;  // observations in a row far above the anchor
  double lowestHigh_ = 0;
};

// Mixes sources, each delivering interleaved frames with the heard time of
// their first frame, onto one timeline of `channels` interleaved channels at
// `rate` that starts at host time `originNs`. A source is placed by its heard
// time when it starts and after replace() (a discontinuity its server
// reported); in between, its frames follow each other by its own frame
// count, whatever its heard times say. The timeline's host times follow the
// sources' heard times slowly (at most `kFollowPpm`), so a device clock that
// runs fast or slow against the host clock keeps its frames in the window
// that take() reads, and the heard times handed on stay smooth. Mixed frames
// are taken in order, each frame once; frames that arrive for a stretch
// already taken are dropped.
class Mixer {
 public:
  Mixer(uint32_t channels, double rate, int64_t originNs);

  uint32_t channels() const { return channels_; }
  double rate() const { return rate_; }
  // The timeline position (frame) of host time `ns`, and back.
  int64_t position(int64_t ns) const;
  int64_t timeOf(int64_t position) const;

  // Adds `frames` frames of source `id` (silence when `interleaved` is
  // null), the first heard at `heardNs`.
  void add(int id, const float* interleaved, uint32_t frames, int64_t heardNs);
  // Places the next frames of source `id` by their heard time again.
  void replace(int id);
  // Limits source `id` to positions from `from` on, or before `until`:
  // frames outside are dropped. A source not yet added is created.
  void setFrom(int id, int64_t from) { sources_[id].from = from; }
  void setUntil(int id, int64_t until) { sources_[id].until = until; }
  void remove(int id);
  // The position after the last frame source `id` delivered.
  std::optional<int64_t> reached(int id) const;
  // The window end of source `id`, if it has one.
  std::optional<int64_t> until(int id) const;

  struct Block {
    std::vector<float> samples;  // interleaved
    uint32_t frames = 0;
    int64_t heardNs = 0;  // host time of the first frame
  };
  // The mixed frames from the last taken position up to host time
  // `untilNs`; nothing when there are none. Silence where no source played.
  std::optional<Block> take(int64_t untilNs);
  // The position of the next frame to take.
  int64_t taken() const { return base_; }

  // How far ahead of the taken position frames are kept; later ones are
  // dropped.
  static constexpr double kAheadSeconds = 4.0;
  static constexpr double kFollowPpm = 1000;

 private:
  struct Source {
    std::optional<int64_t> next;
    std::optional<int64_t> from, until;
  };

  uint32_t channels_;
  double rate_;
  int64_t originNs_;
  double offsetNs_ = 0;                   // the timeline's host times move by this
  std::optional<double> targetOffsetNs_;  // where the latest source's clock puts it
  std::optional<int64_t> lastTakeNs_;
  int64_t base_ = 0;        // timeline position of acc_[0]
  std::vector<float> acc_;  // mixed frames from base_ on
  std::map<int, Source> sources_;
};

}  // namespace tavlo
