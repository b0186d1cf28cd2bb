// Which streams a sound-server tap records, shared by the backends: the
// sink's own sound while no excluded process plays on it, one stream per
// other playing stream otherwise. Each stream is a source of the tap's
// mixer that counts from where it starts to where it is cut off, so the
// switch between the two leaves neither a gap nor a doubled stretch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/soundserver/timeline.h"

namespace tavlo {

// `Stream` is a backend's record stream; it has ended().
template <typename Stream>
class TapFeeds {
 public:
  // A stream that plays on the tap's sink: its index, its process (0 when
  // unknown) and what start() needs to record it.
  struct Playing {
    uint32_t index = 0;
    int32_t pid = 0;
    uint64_t key = 0;
  };
  // Starts recording the playing stream `key` names, or the sink's own
  // sound for nothing, as mixer source `id`.
  using Start = std::function<std::unique_ptr<Stream>(std::optional<uint64_t> key, int id)>;
  // True for a process whose streams are left out.
  using Excluded = std::function<bool(int32_t pid)>;

  // Where the sink's own sound ends when the tap switches to recording
  // stream by stream: a little before the excluded stream appeared.
  static constexpr int64_t kCutEarlyNs = 20'000'000;
  // Where the sink's own sound starts again: late enough that its stream
  // records by then.
  static constexpr int64_t kLeadNs = 80'000'000;

  TapFeeds(Mixer& mixer, Excluded excluded, Start start)
      : mixer_(mixer), excluded_(std::move(excluded)), start_(std::move(start)) {}

  // Brings the recorded streams in line with what plays on the sink at host
  // time `nowNs`.
  void reconsider(const std::vector<Playing>& onSink, int64_t nowNs) {
    bool anyExcluded = false;
    std::map<uint32_t, uint64_t> wanted;  // index: key
    for (const Playing& p : onSink) {
      if (isExcluded(p))
        anyExcluded = true;
      else
        wanted[p.index] = p.key;
    }
    if (anyExcluded && !perStream_) {
      // Cut the sink's own sound just before the excluded stream could play.
      perStream_ = true;
      int64_t cut = mixer_.position(nowNs - kCutEarlyNs);
      if (whole_.stream) {
        mixer_.setUntil(whole_.id, cut);
        retiring_.push_back(std::move(whole_));
        whole_ = Feed();
      }
      for (auto& [index, key] : wanted) streams_[index] = start(key, cut);
    } else if (!anyExcluded && perStream_) {
      perStream_ = false;
      int64_t from = mixer_.position(nowNs + kLeadNs);
      whole_ = start(std::nullopt, from);
      std::vector<uint32_t> followed;
      for (auto& [index, _] : streams_) followed.push_back(index);
      for (uint32_t index : followed) retire(index, from);
    } else if (!perStream_ && !whole_.stream) {
      whole_ = start(std::nullopt, std::nullopt);
    }
    if (!perStream_) return;
    for (auto& [index, key] : wanted)
      if (!streams_.count(index)) streams_[index] = start(key, std::nullopt);
    // Streams that went elsewhere end here.
    std::vector<uint32_t> gone;
    for (auto& [index, _] : streams_)
      if (!wanted.count(index)) gone.push_back(index);
    for (uint32_t index : gone) retire(index, std::nullopt);
  }

  // Stops following playing stream `index`: at once, or once the timeline
  // reaches `until`.
  void retire(uint32_t index, std::optional<int64_t> until) {
    auto it = streams_.find(index);
    if (it == streams_.end()) return;
    Feed feed = std::move(it->second);
    streams_.erase(it);
    mixer_.setUntil(feed.id, until.value_or(mixer_.reached(feed.id).value_or(mixer_.taken())));
    retiring_.push_back(std::move(feed));
  }

  // The stream that ended as source `id`: the playing stream it followed
  // is retired; true when it was the sink's own sound (nothing left to
  // record).
  bool ended(int id) {
    if (whole_.stream && whole_.id == id) return true;
    for (auto& [index, f] : streams_)
      if (f.id == id) {
        retire(index, std::nullopt);
        break;
      }
    return false;
  }

  // Playing stream `index` is gone: a new one may reuse its index.
  void forget(uint32_t index) { verdicts_.erase(index); }

  // Closes retired streams past their end; `done(id)` for each.
  void sweep(const std::function<void(int id)>& done) {
    std::erase_if(retiring_, [&](Feed& f) {
      auto until = mixer_.until(f.id);
      bool over = f.stream->ended() || !until || mixer_.taken() >= *until ||
                  mixer_.reached(f.id).value_or(0) >= *until;
      if (over) {
        if (done) done(f.id);
        mixer_.remove(f.id);
      }
      return over;
    });
  }

  // Every stream, for looking one up by its source id.
  const Stream* streamOf(int id) const {
    if (whole_.stream && whole_.id == id) return whole_.stream.get();
    for (auto& [_, f] : streams_)
      if (f.id == id) return f.stream.get();
    for (auto& f : retiring_)
      if (f.id == id) return f.stream.get();
    return nullptr;
  }
  const Stream* whole() const { return whole_.stream.get(); }
  // The streams being started or recording now, not yet retired.
  std::vector<const Stream*> current() const {
    std::vector<const Stream*> out;
    if (whole_.stream) out.push_back(whole_.stream.get());
    for (auto& [_, f] : streams_) out.push_back(f.stream.get());
    return out;
  }
  bool perStream() const { return perStream_; }
  std::set<uint32_t> followed() const {
    std::set<uint32_t> out;
    for (auto& [index, _] : streams_) out.insert(index);
    return out;
  }
  // Closes every stream.
  void clear() {
    whole_ = Feed();
    streams_.clear();
    retiring_.clear();
  }

 private:
  struct Feed {
    int id = 0;
    std::unique_ptr<Stream> stream;
  };

  bool isExcluded(const Playing& p) {
    auto it = verdicts_.find(p.index);
    if (it != verdicts_.end()) return it->second;
    bool out = p.pid > 0 && excluded_ && excluded_(p.pid);
    verdicts_[p.index] = out;
    return out;
  }

  Feed start(std::optional<uint64_t> key, std::optional<int64_t> from) {
    Feed feed;
    feed.id = nextId_++;
    if (from) mixer_.setFrom(feed.id, *from);
    feed.stream = start_(key, feed.id);
    return feed;
  }

  Mixer& mixer_;
  Excluded excluded_;
  Start start_;
  bool perStream_ = false;
  int nextId_ = 1;
  Feed whole_;                         // the sink's own sound, in whole-sink mode
  std::map<uint32_t, Feed> streams_;   // by playing stream, in per-stream mode
  std::vector<Feed> retiring_;         // cut off; closed once past their end
  std::map<uint32_t, bool> verdicts_;  // playing stream: excluded
};

}  // namespace tavlo
