/*
 * Turns chunk arrival times into heard times and mixes sources onto one frame timeline. HeardClock
 * reduces each arrival to an estimate of when frame 0 was heard and folds it into one anchor.
 * Mixer maps host times to positions through originNs_ and offsetNs_, and add() sums frames into
 * acc_ from base_ on. take() hands acc_ out in order while easing offsetNs_ toward the offset that
 * the latest continuing source implied.
 */
#include "platform/soundserver/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavlo {

void HeardClock::observe(int64_t end, int64_t ns) {
  // When frame 0 would have been heard had this chunk arrived with no delay: at 48 kHz, end 480
  // arriving at 12 ms gives 2 ms.
  double candidate = double(ns) - double(end) * 1e9 / rate_;
  if (!anchored_) {
    anchorNs_ = candidate;
    anchored_ = true;
    lastNs_ = ns;
    return;
  }
  double elapsed = double(ns - lastNs_);
  lastNs_ = ns;
  if (candidate <= anchorNs_) {
    anchorNs_ = candidate;
    high_ = 0;
    return;
  }
  // A far-high estimate only counts toward a run; after kStallCount in a row the anchor takes the
  // lowest of the run, and any ordinary or lower observation restarts the count.
  if (candidate - anchorNs_ > double(kStallNs)) {
    lowestHigh_ = high_ == 0 ? candidate : std::min(lowestHigh_, candidate);
    if (++high_ >= kStallCount) {
      anchorNs_ = lowestHigh_;
      high_ = 0;
    }
    return;
  }
  high_ = 0;
  // The rise is capped by the host time since the previous observation: 10 ms elapsed at kCreepPpm
  // 500 allows 5 µs.
  anchorNs_ = std::min(candidate, anchorNs_ + std::max(elapsed, 0.0) * kCreepPpm * 1e-6);
}

std::optional<int64_t> HeardClock::at(int64_t frame) const {
  if (!anchored_) return std::nullopt;
  return int64_t(std::llround(anchorNs_ + double(frame) * 1e9 / rate_));
}

Mixer::Mixer(uint32_t channels, double rate, int64_t originNs)
    : channels_(channels), rate_(rate), originNs_(originNs) {}

int64_t Mixer::position(int64_t ns) const {
  return int64_t(std::llround((double(ns - originNs_) - offsetNs_) * rate_ / 1e9));
}

int64_t Mixer::timeOf(int64_t position) const {
  return originNs_ + int64_t(std::llround(offsetNs_ + double(position) * 1e9 / rate_));
}

void Mixer::add(int id, const float* interleaved, uint32_t frames, int64_t heardNs) {
  Source& src = sources_[id];
  int64_t pos;
  if (src.next) {
    pos = *src.next;
    // Where this source's clock says the timeline is now; take() follows
    // it slowly.
    targetOffsetNs_ = double(heardNs - originNs_) - double(pos) * 1e9 / rate_;
  } else {
    pos = position(heardNs);
  }
  src.next = pos + int64_t(frames);

  // Example: with base_ 50, a 100-frame chunk at position 0 and until 80 keeps positions 50 to 79,
  // read from frame 50 of the chunk.
  int64_t lo = std::max(pos, base_);
  if (src.from) lo = std::max(lo, *src.from);
  int64_t hi = pos + int64_t(frames);
  if (src.until) hi = std::min(hi, *src.until);
  hi = std::min(hi, base_ + int64_t(kAheadSeconds * rate_));
  if (hi <= lo) return;

  size_t need = size_t(hi - base_) * channels_;
  // Grown with zeros before the null check, so a null chunk still leaves silence for take() to
  // hand out.
  if (acc_.size() < need) acc_.resize(need, 0.0f);
  if (!interleaved) return;
  float* dst = acc_.data() + size_t(lo - base_) * channels_;
  const float* src_samples = interleaved + size_t(lo - pos) * channels_;
  size_t count = size_t(hi - lo) * channels_;
  for (size_t i = 0; i < count; ++i) dst[i] += src_samples[i];
}

void Mixer::replace(int id) {
  auto it = sources_.find(id);
  if (it != sources_.end()) it->second.next.reset();
}

void Mixer::remove(int id) {
  sources_.erase(id);
}

std::optional<int64_t> Mixer::reached(int id) const {
  auto it = sources_.find(id);
  if (it == sources_.end()) return std::nullopt;
  return it->second.next;
}

std::optional<int64_t> Mixer::until(int id) const {
  auto it = sources_.find(id);
  if (it == sources_.end()) return std::nullopt;
  return it->second.until;
}

std::optional<Mixer::Block> Mixer::take(int64_t untilNs) {
  // The timeline's host times move toward what the sources' clocks say by
  // at most kFollowPpm of the host time passed since the last take.
  if (lastTakeNs_ && targetOffsetNs_) {
    // Example: 10 ms of host time between takes at kFollowPpm 1000 moves the offset by at most 10
    // µs.
    double step = double(std::max<int64_t>(untilNs - *lastTakeNs_, 0)) * kFollowPpm * 1e-6;
    offsetNs_ += std::clamp(*targetOffsetNs_ - offsetNs_, -step, step);
  }
  lastTakeNs_ = untilNs;
  int64_t end = position(untilNs);
  if (end <= base_) return std::nullopt;
  Block block;
  // A longer stretch comes out over later calls; frames past what acc_ holds stay zero.
  block.frames = uint32_t(std::min<int64_t>(end - base_, int64_t(kAheadSeconds * rate_)));
  block.heardNs = timeOf(base_);
  size_t n = size_t(block.frames) * channels_;
  block.samples.assign(n, 0.0f);
  size_t have = std::min(n, acc_.size());
  std::copy(acc_.begin(), acc_.begin() + long(have), block.samples.begin());
  acc_.erase(acc_.begin(), acc_.begin() + long(have));
  base_ += block.frames;
  return block;
}

}  // namespace tavlo
