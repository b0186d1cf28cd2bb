// The libpipewire connection: its thread loop, the core, the wakeups and
// timers on that thread, and its listeners. The mirror of the graph is
// kept in graph_mirror.cc.
#include <pipewire/pipewire.h>
#include <time.h>

#include <algorithm>

#include "platform/pipewire/connection_impl.h"

namespace tavlo::pw {

const Device* Snapshot::sinkNamed(const std::string& name) const {
  return soundserver::named(sinks, name);
}

const Device* Snapshot::sourceNamed(const std::string& name) const {
  return soundserver::named(sources, name);
}

namespace {

// Captured audio is handed from the graph's thread to the connection's
// thread in batches this long, unless a prompt token asks for every buffer.
// Each batch is one wakeup of that thread, for every stream and tap.
constexpr double kBatchSeconds = 0.04;

void initOnce() {
  static bool done = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace

void Connection::Impl::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<Impl*>(data);
  if (id == PW_ID_CORE && seq == self->initialSeq) {
    self->initialDone = true;
    self->conn->signal();
  }
}

void Connection::Impl::onCoreError(void* data, uint32_t id, int, int res, const char*) {
  auto* self = static_cast<Impl*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  self->conn->lost();
}

void Connection::Impl::onWake(void* data, uint64_t) {
  static_cast<Impl*>(data)->conn->drain();
}

void Connection::Impl::onBatch(void* data, uint64_t) {
  auto* self = static_cast<Impl*>(data);
  self->conn->drain();
  // A copy: a call may add calls; those that are done drop out.
  auto calls = self->afterBatch;
  std::vector<std::shared_ptr<std::function<bool()>>> keep;
  for (auto& fn : calls)
    if ((*fn)()) keep.push_back(fn);
  // Calls added meanwhile stay.
  for (auto& fn : self->afterBatch)
    if (std::find(calls.begin(), calls.end(), fn) == calls.end()) keep.push_back(fn);
  self->afterBatch = std::move(keep);
}

// A repeating call on the connection's thread.
struct Repeat {
  pw_loop* loop = nullptr;
  spa_source* source = nullptr;
  std::function<bool()> fn;
  std::vector<Repeat*>* ended = nullptr;
  bool done = false;
};

namespace {

void repeatTick(void* data, uint64_t) {
  auto* r = static_cast<Repeat*>(data);
  if (r->done) return;
  if (r->fn()) return;
  r->done = true;
  // Disarmed here, freed later: not from inside its own callback.
  pw_loop_update_timer(r->loop, r->source, nullptr, nullptr, false);
  r->ended->push_back(r);
}

timespec timespecOf(double seconds) {
  auto ns = int64_t(std::max(seconds, 0.0) * 1e9);
  if (ns == 0) ns = 1;  // zero would disarm the timer
  return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

}  // namespace

void Connection::Impl::freeEnded(pw_loop* loop) {
  for (Repeat* r : ended) {
    pw_loop_destroy_source(loop, r->source);
    std::erase(repeats, r);
    delete r;
  }
  ended.clear();
}

Connection::Connection() : impl_(std::make_unique<Impl>()) {
  impl_->conn = this;
}

bool Connection::connect(double seconds) {
  initOnce();
  loop_ = pw_thread_loop_new("tavlo.pipewire", nullptr);
  if (!loop_) return false;
  // The client-rt configuration gives the graph's thread, which runs our
  // capture callbacks, real-time priority where the system allows it.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!context_) return false;
  if (pw_thread_loop_start(loop_) < 0) return false;
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(
      context_,
      pw_properties_new(PW_KEY_APP_NAME, "tavlo-audio", PW_KEY_APP_ID, "tavlo-audio", nullptr), 0);
  if (!core_) {
    pw_thread_loop_unlock(loop_);
    return false;
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Impl::onCoreDone;
    e.error = &Impl::onCoreError;
    return e;
  }();
  pw_core_add_listener(core_, &impl_->coreHook, &coreEvents, impl_.get());
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Impl::onGlobal;
    e.global_remove = &Impl::onGlobalRemove;
    return e;
  }();
  pw_registry_add_listener(registry_, &impl_->registryHook, &registryEvents, impl_.get());
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  impl_->wakeEvent = pw_loop_add_event(loop, &Impl::onWake, impl_.get());
  impl_->batchTimer = pw_loop_add_timer(loop, &Impl::onBatch, impl_.get());
  timespec batch = timespecOf(kBatchSeconds);
  pw_loop_update_timer(loop, impl_->batchTimer, &batch, &batch, false);

  // Two round trips: the first announces every object, the second answers
  // what we asked of each (node infos, formats, metadata).
  timespec until;
  pw_thread_loop_get_time(loop_, &until, int64_t(seconds * 1e9));
  bool ok = true;
  for (int round = 0; round < 2 && ok; ++round) {
    impl_->initialDone = false;
    impl_->initialSeq = pw_core_sync(core_, PW_ID_CORE, 0);
    while (!impl_->initialDone && !failed())
      if (pw_thread_loop_timed_wait_full(loop_, &until) != 0) break;
    ok = impl_->initialDone && !failed();
  }
  if (ok) {
    for (auto& [_, n] : impl_->nodes) n->complete = true;
    opened();
    impl_->publish();
  }
  pw_thread_loop_unlock(loop_);
  return ok;
}

Connection::~Connection() {
  if (loop_) pw_thread_loop_stop(loop_);
  if (impl_) {
    for (auto& [_, n] : impl_->nodes) Impl::dropNode(*n);
    impl_->nodes.clear();
    if (impl_->defaults.proxy) Impl::dropMetadata(impl_->defaults);
    if (impl_->settings.proxy) Impl::dropMetadata(impl_->settings);
  }
  if (registry_) {
    spa_hook_remove(&impl_->registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_) {
    spa_hook_remove(&impl_->coreHook);
    pw_core_disconnect(core_);
  }
  if (loop_) {
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    if (impl_->wakeEvent) pw_loop_destroy_source(loop, impl_->wakeEvent);
    if (impl_->batchTimer) pw_loop_destroy_source(loop, impl_->batchTimer);
    impl_->ended = impl_->repeats;
    impl_->freeEnded(loop);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

std::unique_ptr<soundserver::Tap> Connection::tap(const std::string& sink, Excluded excluded,
                                                  OnBuffer onBuffer, std::function<void()> onEnd,
                                                  std::string* why) {
  return Tap::open(self(), sink, std::move(excluded), std::move(onBuffer), std::move(onEnd), why);
}

bool Connection::onOwnThread() const {
  return loop_ && pw_thread_loop_in_thread(loop_);
}

void Connection::locked(const std::function<void()>& fn) {
  if (onOwnThread()) {
    fn();
    return;
  }
  pw_thread_loop_lock(loop_);
  fn();
  pw_thread_loop_unlock(loop_);
}

void Connection::waitLocked(const std::function<bool()>& done, double seconds) {
  timespec until;
  pw_thread_loop_get_time(loop_, &until, int64_t(seconds * 1e9));
  while (!done() && !failed())
    if (pw_thread_loop_timed_wait_full(loop_, &until) != 0) return;
}

void Connection::signal() {
  pw_thread_loop_signal(loop_, false);
}

void Connection::afterEachBatch(std::function<bool()> fn) {
  locked(
      [&] { impl_->afterBatch.push_back(std::make_shared<std::function<bool()>>(std::move(fn))); });
}

void Connection::every(double seconds, std::function<bool()> fn) {
  locked([&] {
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    // Timers that ended are freed here, outside their callbacks.
    impl_->freeEnded(loop);
    auto* r = new Repeat{loop, nullptr, std::move(fn), &impl_->ended};
    r->source = pw_loop_add_timer(loop, &repeatTick, r);
    if (!r->source) {
      delete r;
      return;
    }
    impl_->repeats.push_back(r);
    timespec t = timespecOf(seconds);
    pw_loop_update_timer(loop, r->source, &t, &t, false);
  });
}

void Connection::wake() {
  if (impl_->wakeEvent) pw_loop_signal_event(pw_thread_loop_get_loop(loop_), impl_->wakeEvent);
}

void Connection::attach(RecordStream* stream) {
  streams_.insert(stream);
}

void Connection::detach(RecordStream* stream) {
  streams_.erase(stream);
}

void Connection::drain() {
  // A copy: delivering may open or close streams.
  std::vector<RecordStream*> streams(streams_.begin(), streams_.end());
  for (RecordStream* s : streams)
    if (streams_.count(s)) s->deliver();
}

}  // namespace tavlo::pw
