// What the sound-server backends (platform/pulse over libpulse,
// platform/pipewire over libpipewire-0.3) share, written once: a
// connection's listeners, mirror and life cycle (open, lost, closed), record
// streams that connect and wait on the connection's loop, the tap that mixes
// a sink's streams without excluded processes, and the adapter to the
// sound-server interface (platform/server.h).
//
// A backend gives what its library makes different, through a narrow table:
// its connection implements Hub's operations (the loop, the mirror's reset,
// record and tap), its record stream implements Stream's connect(), and its
// tap fills in a TapPlan (how streams on the sink are found and recorded,
// how the tap is ticked, how long new streams settle).
//
// Callbacks given here run on the connection's own thread with its lock
// held: they must not block and must not call back into the operations
// that wait (hop to a queue instead).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/server.h"
#include "platform/soundserver/tap_feeds.h"

namespace tavlo::soundserver {

// Host clock now, in nanoseconds of CLOCK_MONOTONIC.
int64_t monotonicNs();

// What changed in a mirror: the server (its defaults, or the connection),
// a device, or a stream that plays on a sink.
enum class Kind { server, sink, source, stream };
enum class Change { added, changed, removed };
// Called after the mirror took the change in.
using Listener = std::function<void(Kind, Change, uint32_t index)>;

// The device called `name` among `devices` (a vector of them, or a map of
// them by index); nothing when there is none.
template <typename D>
const D* itemOf(const D& d) {
  return &d;
}
template <typename K, typename D>
const D* itemOf(const std::pair<const K, D>& entry) {
  return &entry.second;
}
template <typename Devices>
auto named(const Devices& devices, const std::string& name) -> decltype(itemOf(*devices.begin())) {
  for (auto& entry : devices)
    if (itemOf(entry)->name == name) return itemOf(entry);
  return nullptr;
}

class Stream;
class Tap;

// A backend's connection, as the shared core drives it. The pure virtual
// functions are the table each backend implements.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  using OnData = std::function<void(const server::Chunk&)>;
  using OnEnd = std::function<void(const std::string& reason)>;
  using OnBuffer = server::Tap::OnBuffer;
  using Excluded = server::Tap::Excluded;

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  virtual ~Hub() = default;

  // Runs `fn` with the connection's lock held (or directly on its thread).
  virtual void locked(const std::function<void()>& fn) = 0;
  // Waits, lock held, until `done()` holds or the connection is lost (or
  // the backend gives up). Call only from inside locked(), off the
  // connection's thread.
  virtual void waitLocked(const std::function<bool()>& done) = 0;
  virtual bool onOwnThread() const = 0;
  // Calls `fn` on the connection's thread (with the lock) after `seconds`.
  // Repeats while `fn` returns true.
  virtual void every(double seconds, std::function<bool()> fn) = 0;
  // Wakes the threads in waitLocked().
  virtual void signal() = 0;
  // The mirror in the interface's terms.
  virtual server::Snapshot served() const = 0;
  // A record stream as the interface asks for one (waits; see Stream).
  virtual std::unique_ptr<Stream> record(const server::StreamOptions& options, OnData onData,
                                         OnEnd onEnd, std::string* why) = 0;
  // A tap on `sink` (waits; see Tap).
  virtual std::unique_ptr<Tap> tap(const std::string& sink, Excluded excluded, OnBuffer onBuffer,
                                   std::function<void()> onEnd, std::string* why) = 0;

  virtual bool alive() const = 0;
  int addListener(Listener listener);
  void removeListener(int id);
  // While the returned token lives, audio reaches its callbacks as soon as
  // it arrives, without batching: a stream whose first arrival anchors it in
  // time holds one until then.
  std::shared_ptr<void> prompt();
  bool prompted() const { return *prompts_ > 0; }

 protected:
  // True once the server went away (or never answered).
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }
  void notify(Kind kind, Change change, uint32_t index);
  // Shared with the backend's loop, which polls without batching while it
  // is above zero.
  std::shared_ptr<std::atomic<int>> prompts_ = std::make_shared<std::atomic<int>>(0);

 private:
  std::atomic<bool> failed_{false};
  std::map<int, Listener> listeners_;  // changed on the connection's thread or with its lock
  int nextListener_ = 1;
};

// The connection `Self` of a backend, with its mirror of the server
// (`Snapshot` has `connected`) kept current by the backend and also read off
// its loop. `Self` has a private constructor and connect(seconds), and
// befriends this class.
template <typename Self, typename Snapshot>
class Mirrored : public Hub {
 public:
  // A connection of its own (tests). Nothing when no server answers within
  // `seconds`.
  static std::shared_ptr<Self> open(double seconds = 2.0) {
    std::shared_ptr<Self> c(new Self());
    if (!c->connect(seconds)) return nullptr;
    return c;
  }
  // The process's connection: opened on first use and again once the one
  // before was lost (tried at most twice a second); nothing while no server
  // answers.
  static std::shared_ptr<Self> shared() {
    static std::mutex mu;
    // Never destroyed: its thread may still serve callbacks at exit.
    static auto* current = new std::shared_ptr<Self>();
    static int64_t lastTry = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (*current && (*current)->alive()) return *current;
    int64_t now = monotonicNs();
    if (lastTry != 0 && now - lastTry < 500'000'000) return nullptr;
    lastTry = now;
    *current = open();
    return *current;
  }

  bool alive() const override {
    std::lock_guard<std::mutex> lock(mirrorMu_);
    return mirror_.connected && !failed();
  }
  Snapshot snapshot() const {
    std::lock_guard<std::mutex> lock(mirrorMu_);
    return mirror_;
  }

 protected:
  // The mirror is whole: the connection is open.
  void opened() {
    std::lock_guard<std::mutex> lock(mirrorMu_);
    mirror_.connected = true;
  }
  // The server went away: the mirror empties and, when it was open,
  // listeners are told once that everything is gone.
  void lost() {
    fail();
    bool was;
    {
      std::lock_guard<std::mutex> lock(mirrorMu_);
      was = mirror_.connected;
      mirror_ = Snapshot();
    }
    if (was) notify(Kind::server, Change::removed, 0);
    signal();
  }

  std::shared_ptr<Self> self() { return std::static_pointer_cast<Self>(shared_from_this()); }

  mutable std::mutex mirrorMu_;
  Snapshot mirror_;
};

// A backend's record stream on its connection's loop. Its chunks reach
// OnData and its end OnEnd (at most once), on that loop.
class Stream {
 public:
  using OnData = Hub::OnData;
  using OnEnd = Hub::OnEnd;

  virtual ~Stream() = default;
  double rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  bool ready() const { return ready_; }
  bool ended() const { return ended_; }
  // When frame `frame` was heard, by what the stream knows now (on the
  // connection's thread); nothing from a backend that stamps each chunk for
  // good as it comes.
  virtual std::optional<int64_t> heardAt(int64_t) const { return std::nullopt; }

 protected:
  Stream(std::shared_ptr<Hub> hub, OnData onData, OnEnd onEnd)
      : hub_(std::move(hub)), onData_(std::move(onData)), onEnd_(std::move(onEnd)) {}
  // Connects without waiting; a failure ends the stream, reported later on
  // the loop, never from inside this call.
  void start();
  // Connects and waits until the stream records or fails (false, with the
  // reason in `why`; `unready` when it neither recorded nor ended).
  bool startAndWait(std::string* why, const char* unready);
  // The backend's: starts connecting, lock held. False with the reason.
  virtual bool connect(std::string* why) = 0;
  // The backend's: hands on what it still holds, before the end is told.
  virtual void flush() {}
  // The stream records (ready) or ended (with the server's reason).
  void recording();
  void finish(const std::string& reason);

  std::shared_ptr<Hub> hub_;
  OnData onData_;
  OnEnd onEnd_;
  double rate_ = 0;
  uint32_t channels_ = 0;
  int64_t frames_ = 0;  // handed on so far

 private:
  bool ready_ = false;
  bool ended_ = false;
};

// The record stream `S` of a backend on its connection `C`, with its
// options `O` (the interface's and more). `S` has a constructor like this
// one's, kUnready (why a stream neither recorded nor ended), and befriends
// this class.
template <typename S, typename C, typename O>
class StreamOn : public Stream {
 public:
  using Options = O;
  // Connects and waits until the stream records or fails (then nothing,
  // with the reason in `why`).
  static std::unique_ptr<S> open(std::shared_ptr<C> conn, O options, OnData onData, OnEnd onEnd,
                                 std::string* why = nullptr) {
    if (!conn || conn->onOwnThread()) return nullptr;
    std::unique_ptr<S> s(
        new S(std::move(conn), std::move(options), std::move(onData), std::move(onEnd)));
    if (!s->startAndWait(why, S::kUnready)) return nullptr;
    return s;
  }
  // Starts connecting without waiting (on the connection's thread). `onEnd`
  // also reports a failed connection.
  static std::unique_ptr<S> begin(std::shared_ptr<C> conn, O options, OnData onData, OnEnd onEnd) {
    std::unique_ptr<S> s(
        new S(std::move(conn), std::move(options), std::move(onData), std::move(onEnd)));
    s->start();
    return s;
  }
  // A stream as the interface asks for one.
  static std::unique_ptr<Stream> served(std::shared_ptr<C> conn,
                                        const server::StreamOptions& options, OnData onData,
                                        OnEnd onEnd, std::string* why) {
    O o;
    static_cast<server::StreamOptions&>(o) = options;
    return open(std::move(conn), std::move(o), std::move(onData), std::move(onEnd), why);
  }

 protected:
  StreamOn(std::shared_ptr<C> conn, O options, OnData onData, OnEnd onEnd)
      : Stream(conn, std::move(onData), std::move(onEnd)),
        conn_(std::move(conn)),
        options_(std::move(options)) {}

  std::shared_ptr<C> conn_;
  O options_;
};

// What a tap asks of its backend.
struct TapPlan {
  using Feeds = TapFeeds<Stream>;
  uint32_t sinkIndex = 0;
  double rate = 0;
  uint32_t channels = 0;
  // How long a new stream's first chunks wait for its clock to settle
  // before heardAt() places them; 0: placed as they come.
  int64_t settleNs = 0;
  // How long after being heard mixed frames are delivered.
  double delaySeconds = 0.15;
  // Why the tap fails when the sink's own sound cannot be recorded.
  std::string unrecordable;
  // The streams playing on the sink now, with what start() needs.
  std::function<std::vector<Feeds::Playing>()> playing;
  // Starts recording playing stream `key`, or the sink's own sound for
  // nothing, without waiting.
  std::function<std::unique_ptr<Stream>(std::optional<uint64_t> key, Stream::OnData, Stream::OnEnd)>
      record;
  // Calls `tick` on the loop, again and again while it returns true.
  std::function<void(std::function<bool()> tick)> repeat;
};

// The sound of one sink without the streams of excluded processes: the
// sink's own sound while no excluded process plays on it, one stream per
// other playing stream otherwise, mixed on one timeline. Delivers
// interleaved frames at the sink's rate and channels, on the connection's
// thread, with their heard time, continuously (silence when nothing
// plays). Its destructor stops it; no callback runs after it returns.
class Tap {
 public:
  using OnBuffer = Hub::OnBuffer;
  using Excluded = Hub::Excluded;
  struct State;

  virtual ~Tap();
  double rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  uint32_t sinkIndex() const { return sinkIndex_; }
  // The playing streams recorded one by one now (empty while the tap
  // records the sink's own sound).
  std::set<uint32_t> followed() const;
  bool perStream() const;

  // Starts tapping by `plan` on `hub`'s loop and waits for the first
  // streams; false with the reason in `why` when the sink's own sound cannot
  // be recorded. Called once, off the loop.
  bool start(std::shared_ptr<Hub> hub, TapPlan plan, Excluded excluded, OnBuffer onBuffer,
             std::function<void()> onEnd, std::string* why);

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<State> state_;
  double rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t sinkIndex_ = UINT32_MAX;
  int listener_ = 0;
};

// The tap of a backend on its connection `C`: the backend's
// tapPlan(conn, device, why), found by the connection's namespace, gives
// the plan for the sink's device, or nothing with the reason.
template <typename C>
class TapOn : public Tap {
 public:
  // Nothing when the sink does not exist or cannot be recorded (`why`).
  static std::unique_ptr<TapOn> open(std::shared_ptr<C> conn, const std::string& sink,
                                     Excluded excluded, OnBuffer onBuffer,
                                     std::function<void()> onEnd, std::string* why = nullptr) {
    std::string reason = "no sound server";
    std::optional<TapPlan> p;
    if (conn && !conn->onOwnThread()) {
      auto snap = conn->snapshot();
      if (auto* dev = snap.sinkNamed(sink))
        p = tapPlan(conn, *dev, &reason);
      else
        reason = "no sink " + sink;
    }
    auto tap = std::make_unique<TapOn>();
    if (p && tap->start(conn, std::move(*p), std::move(excluded), std::move(onBuffer),
                        std::move(onEnd), &reason))
      return tap;
    if (why) *why = reason;
    return nullptr;
  }
};

// The interface's snapshot of a backend's mirror `s`, whose playing streams
// are `streams` (by index, each with its pid) and whose channel positions
// `positionOf()` turns into the interface's.
template <typename Snapshot, typename Streams, typename PositionOf>
server::Snapshot servedSnapshot(const Snapshot& s, const Streams& streams, PositionOf positionOf) {
  auto deviceOf = [&](const auto& d) {
    server::Device out{d.name, d.description, d.rate, d.channels, {}, false};
    if constexpr (requires { d.monitor; }) out.monitor = d.monitor;
    for (auto& p : d.positions) out.positions.push_back(positionOf(p));
    return out;
  };
  server::Snapshot out;
  out.connected = s.connected;
  out.defaultSink = s.defaultSink;
  out.defaultSource = s.defaultSource;
  for (auto& [_, d] : s.sinks) out.sinks.push_back(deviceOf(d));
  for (auto& [_, d] : s.sources) out.sources.push_back(deviceOf(d));
  for (auto& [_, p] : streams) out.players.push_back(server::Player{p.pid});
  return out;
}

// The connections of the sound-server interface over the backend's that
// `current()` gives: the same object while it gives the same connection, a
// new one after it was replaced, nothing while there is none.
server::ConnectionSource serving(std::function<std::shared_ptr<Hub>()> current);
// The same over the process's connection of backend type `C`.
template <typename C>
server::ConnectionSource serving() {
  return serving([] { return std::shared_ptr<Hub>(C::shared()); });
}

}  // namespace tavlo::soundserver
