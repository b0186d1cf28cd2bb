// For a backend that puts its own connection, record streams and taps
// behind the sound-server interface (platform/server.h).
#pragma once

#include <memory>
#include <mutex>

#include "platform/server.h"

namespace tavlo::server {

// A backend's record stream, owned behind the interface.
template <typename Stream>
class OwnedStream final : public RecordStream {
 public:
  explicit OwnedStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  double rate() const override { return stream_->rate(); }
  uint32_t channels() const override { return stream_->channels(); }

 private:
  std::unique_ptr<Stream> stream_;
};

// A backend's tap, owned behind the interface.
template <typename BackendTap>
class OwnedTap final : public Tap {
 public:
  explicit OwnedTap(std::unique_ptr<BackendTap> tap) : tap_(std::move(tap)) {}

 private:
  std::unique_ptr<BackendTap> tap_;
};

// The connections `Wrap` makes of the backend connections `current()`
// gives: the same wrapper while the backend connection lives, a new one
// after it was replaced, nothing while there is none.
template <typename Wrap, typename Backend>
ConnectionSource wrapping(std::shared_ptr<Backend> (*current)()) {
  return [current]() -> std::shared_ptr<Connection> {
    // Never destroyed, as the connections they wrap.
    static auto* mu = new std::mutex;
    static auto* wrapped = new std::shared_ptr<Wrap>;
    static auto* of = new std::shared_ptr<Backend>;
    auto c = current();
    if (!c) return nullptr;
    std::lock_guard<std::mutex> lock(*mu);
    if (*of != c) {
      *of = c;
      *wrapped = std::make_shared<Wrap>(c);
    }
    return *wrapped;
  };
}

}  // namespace tavlo::server
