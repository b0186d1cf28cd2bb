// The libpulse connection and its mirror of the server's devices.
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/pulse/pulse.h"

namespace tavlo::pulse {

int32_t parentPid(int32_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name is in parentheses and may itself hold spaces or ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Parsing starts after the last ")", so a command name such as "a) b" cannot shift the fields:
  // for "42 (a) b) S 7 ..." the rest is " S 7 ...", which gives state "S" and parent 7.
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  int32_t ppid = 0;
  if (!(rest >> state >> ppid)) return 0;
  return ppid;
}

// Both lookups go through soundserver::named over the mirror's maps. Those maps are keyed by
// server index, while device ids hold names.
const Device* Snapshot::sinkNamed(const std::string& name) const {
  return soundserver::named(sinks, name);
}

const Device* Snapshot::sourceNamed(const std::string& name) const {
  return soundserver::named(sources, name);
}

// The connection's own thread running a libpulse main loop, with a lock
// that is released only while it polls. Between polls it waits out
// `batchNs`, so a server that pushes audio every few milliseconds wakes it
// a few times per batch rather than once per push; a thread waiting for an
// answer, or a prompt token, cuts the wait short. PulseAudio hands audio
// over in shared memory and takes long batches; PipeWire's server loses
// audio when it is read less often than every 10 ms or so.
struct Loop {
  // Batches of 10 ms and 40 ms; the server-info callback picks one by the server's name.
  static constexpr int64_t kShortBatchNs = 10'000'000;
  static constexpr int64_t kLongBatchNs = 40'000'000;

  // Created in connect; freed by the destructor once the thread has joined and the context is
  // gone.
  pa_mainloop* m = nullptr;
  // Recursive because connect holds it while calling every(), whose locked() takes it again from
  // the same thread, which is not the loop's thread.
  std::recursive_mutex mu;
  // Waited on in waitLocked with the lock held once; signal() wakes every waiter to recheck its
  // predicate.
  std::condition_variable_any cv;
  std::thread thread;
  // Set by run, so onOwnThread is false until the loop thread has started.
  std::atomic<std::thread::id> id;
  // Counts the threads inside waitLocked; while any is there, poll skips its batch wait so that
  // answers come promptly.
  std::atomic<int> waiters{0};
  std::atomic<int64_t> batchNs{kShortBatchNs};
  std::shared_ptr<std::atomic<int>> prompts;  // the connection's prompt tokens
  // Touched only by the loop thread, in poll.
  int64_t lastPoll = 0;

  // libpulse calls this with the lock held. Example: the batch is 10 ms, the last poll ended 3 ms
  // ago and the timeout is 50 ms, so it sleeps 7 ms and then polls with 43 ms. With a 2 ms timeout
  // it sleeps 2 ms and polls with 0. An infinite timeout (-1) is left as it is.
  static int poll(struct pollfd* fds, unsigned long n, int timeout, void* self) {
    auto* l = static_cast<Loop*>(self);
    // The lock stays free for the whole sleep and poll, so other threads can take it and issue
    // requests meanwhile.
    l->mu.unlock();
    int64_t now = monotonicNs();
    int64_t rest = l->lastPoll + l->batchNs - now;
    if (rest > 0 && l->waiters == 0 && *l->prompts == 0) {
      if (timeout >= 0) rest = std::min(rest, int64_t(timeout) * 1'000'000);
      timespec ts{time_t(rest / 1'000'000'000), long(rest % 1'000'000'000)};
      nanosleep(&ts, nullptr);
      if (timeout >= 0) timeout = std::max(0, timeout - int(rest / 1'000'000));
    }
    int r = ::poll(fds, nfds_t(n), timeout);
    // Stamped after the poll returns, so the next batch is measured from this wakeup.
    l->lastPoll = monotonicNs();
    // Relocked before libpulse dispatches, so every callback runs with the lock held.
    l->mu.lock();
    return r;
  }

  // Holds the lock for the loop's whole life except inside poll; pa_mainloop_run returns once the
  // destructor quits the loop.
  void run() {
    id = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "tavlo.pulse");
    std::lock_guard<std::recursive_mutex> lock(mu);
    int ret = 0;
    pa_mainloop_run(m, &ret);
  }
};

namespace {

// Parses the property as a whole decimal number. "42" gives 42, while "42x", "", "0", "-3" or
// anything above INT32_MAX give 0, as does a missing property list or key.
int32_t pidOf(const pa_proplist* props, const char* key = PA_PROP_APPLICATION_PROCESS_ID) {
  const char* v = props ? pa_proplist_gets(props, key) : nullptr;
  if (!v) return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end || n <= 0 || n > INT32_MAX) return 0;
  return int32_t(n);
}

// Raw libpulse channel position values, one per channel in channel order.
std::vector<int> positionsOf(const pa_channel_map& map) {
  std::vector<int> out;
  for (int c = 0; c < map.channels; ++c) out.push_back(int(map.map[c]));
  return out;
}

Device deviceOf(const pa_sink_info& i) {
  Device d;
  d.positions = positionsOf(i.channel_map);
  d.index = i.index;
  d.name = i.name ? i.name : "";
  // A missing description falls back to the name, and a missing name to "".
  d.description = i.description ? i.description : d.name;
  d.rate = i.sample_spec.rate;
  d.channels = i.sample_spec.channels;
  d.monitorSource = i.monitor_source_name ? i.monitor_source_name : "";
  return d;
}

Device deviceOf(const pa_source_info& i) {
  Device d;
  d.positions = positionsOf(i.channel_map);
  d.index = i.index;
  d.name = i.name ? i.name : "";
  d.description = i.description ? i.description : d.name;
  d.rate = i.sample_spec.rate;
  d.channels = i.sample_spec.channels;
  // Only sources that monitor a sink are marked; the device lookups use this mark to keep monitors
  // out of the inputs.
  d.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  return d;
}

SinkInput sinkInputOf(const pa_sink_input_info& i) {
  SinkInput s;
  s.index = i.index;
  s.sink = i.sink;
  s.pid = pidOf(i.proplist);
  // The client index lets the sinkInput callback fill a missing pid from the clients' pids.
  s.client = i.client;
  s.corked = i.corked;
  s.name = i.name ? i.name : "";
  return s;
}

// One answer to an info request: whether it was a new object, and whether
// the server still had it.
struct Request {
  Connection* conn;
  // Set to added for a new object or a first-fetch list, and to changed for a change event.
  Change change;
  // The object asked about; 0 for a list.
  uint32_t index;
  // Set by the first row of an answer. An answer without rows means the object was already gone,
  // and nothing is told.
  bool got = false;
  bool list = false;  // part of the first full fetch
};

}  // namespace

// libpulse's C callbacks, with access to the connection's mirror.
struct Connection::Callbacks {
  // Trampolines: libpulse's user data is the Connection.
  static void state(pa_context*, void* self) { static_cast<Connection*>(self)->onState(); }

  static void event(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* self) {
    static_cast<Connection*>(self)->onEvent(unsigned(t), index);
  }

  // What an answer to an event tells the listeners.
  struct Told {
    Kind kind;
    Change change;
    uint32_t index;
  };
  // Ends a request: an answer of the first fetch counts down its lists, an
  // answer to an event tells the listeners what `told` says, if anything.
  static void done(Request* req, std::optional<Told> told) {
    Connection* c = req->conn;
    if (req->list) {
      --c->pendingLists_;
      c->signal();
    } else if (told) {
      c->notify(told->kind, told->change, told->index);
    }
    // requests_ owns each request from its start to this point; the destructor deletes any that
    // were never answered.
    c->requests_.erase(req);
    delete req;
  }

  // Rows (info set, eol 0) are stored under mirrorMu_, and the closing call (eol nonzero or no
  // info) ends the request. Example: a NEW event for sink 5 stores sinks[5] and sets got, then the
  // end tells (sink, added, 5). If sink 5 vanished first, only the end arrives and nothing is
  // told.
  template <typename Info, typename Store>
  static void answer(const Info* info, int eol, void* data, Kind kind, Store store) {
    auto* req = static_cast<Request*>(data);
    Connection* c = req->conn;
    if (info && eol == 0) {
      {
        std::lock_guard<std::mutex> lock(c->mirrorMu_);
        store(c->mirror_, *info);
      }
      req->got = true;
      return;
    }
    done(req, req->got ? std::optional<Told>({kind, req->change, req->index}) : std::nullopt);
  }

  static void sink(pa_context*, const pa_sink_info* i, int eol, void* data) {
    answer(i, eol, data, Kind::sink,
           [](Snapshot& m, const pa_sink_info& i) { m.sinks[i.index] = deviceOf(i); });
  }
  static void source(pa_context*, const pa_source_info* i, int eol, void* data) {
    answer(i, eol, data, Kind::source,
           [](Snapshot& m, const pa_source_info& i) { m.sources[i.index] = deviceOf(i); });
  }
  static void sinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* data) {
    answer(i, eol, data, Kind::stream, [](Snapshot& m, const pa_sink_input_info& i) {
      SinkInput si = sinkInputOf(i);
      // A stream whose own properties lack a pid takes its client's pid, if that client was seen.
      if (!si.pid)
        if (auto c = m.clientPids.find(si.client); c != m.clientPids.end()) si.pid = c->second;
      m.sinkInputs[i.index] = si;
    });
  }
  // Clients only name the process of streams that do not: no listener is
  // told of them. A client is made before its streams, so its answer comes
  // first.
  static void client(pa_context*, const pa_client_info* i, int eol, void* data) {
    auto* req = static_cast<Request*>(data);
    Connection* c = req->conn;
    if (i && eol == 0) {
      // What the client says it is, else the process PipeWire saw connect.
      int32_t pid = pidOf(i->proplist);
      if (!pid) pid = pidOf(i->proplist, "pipewire.sec.pid");
      std::lock_guard<std::mutex> lock(c->mirrorMu_);
      if (pid) c->mirror_.clientPids[i->index] = pid;
      return;
    }
    done(req, std::nullopt);
  }
  // The server answer is a single call with no end marker. A null info means the request failed;
  // the request still ends, but nothing is told.
  static void server(pa_context*, const pa_server_info* i, void* data) {
    auto* req = static_cast<Request*>(data);
    Connection* c = req->conn;
    if (i) {
      std::lock_guard<std::mutex> lock(c->mirrorMu_);
      c->mirror_.defaultSink = i->default_sink_name ? i->default_sink_name : "";
      c->mirror_.defaultSource = i->default_source_name ? i->default_source_name : "";
    }
    // A server named "pulseaudio" gets the long batch and any other name the short one; without a
    // name the batch stays as it was.
    if (i && i->server_name)
      c->loop_->batchNs =
          std::strcmp(i->server_name, "pulseaudio") == 0 ? Loop::kLongBatchNs : Loop::kShortBatchNs;
    done(req, i ? std::optional<Told>({Kind::server, Change::changed, 0}) : std::nullopt);
  }
};

namespace {

// A repeating call on the connection's thread.
struct Repeat {
  pa_context* ctx;
  // Microseconds between calls.
  pa_usec_t interval;
  std::function<bool()> fn;
};

// A callback that returns true runs again one interval after now. Returning false frees the timer,
// whose destroy callback deletes the Repeat. With a zero interval, a true result re-arms the timer
// to fire at once.
void repeatTick(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* data) {
  auto* r = static_cast<Repeat*>(data);
  if (r->fn())
    pa_context_rttime_restart(r->ctx, e, pa_rtclock_now() + r->interval);
  else
    api->time_free(e);
}

void repeatFree(pa_mainloop_api*, pa_time_event*, void* data) {
  delete static_cast<Repeat*>(data);
}

}  // namespace

Connection::Connection() = default;

// The poll function and state callback are set before the context connects, and the thread starts
// only after the connect call. The calling thread then holds the lock until it returns, except
// while waiting, so no callback runs between a state check and the wait. Returns false on any
// setup failure, on a failed context, or when `seconds` pass before the context is ready or before
// the first fetch completes.
bool Connection::connect(double seconds) {
  loop_ = std::make_unique<Loop>();
  loop_->prompts = prompts_;
  loop_->m = pa_mainloop_new();
  if (!loop_->m) return false;
  pa_mainloop_set_poll_func(loop_->m, &Loop::poll, loop_.get());
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "tavlo-audio");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tavlo-audio");
  ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_->m), "tavlo-audio", props);
  pa_proplist_free(props);
  if (!ctx_) return false;
  pa_context_set_state_callback(ctx_, &Callbacks::state, this);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  Loop* loop = loop_.get();
  loop_->thread = std::thread([loop] { loop->run(); });

  loop_->mu.lock();
  // Shared with the timer, which may fire after this returns.
  auto late = std::make_shared<bool>(false);
  // A one-shot timer (it returns false) that marks the deadline and wakes the waiter. The shared
  // flag outlives this call in case the timer fires later.
  every(seconds, [this, late] {
    *late = true;
    signal();
    return false;
  });
  bool& timedOut = *late;
  // Each wake rechecks the state: ready ends the loop, while a bad state or the deadline fails the
  // connect.
  for (;;) {
    pa_context_state_t st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st) || timedOut) {
      fail();
      loop_->mu.unlock();
      return false;
    }
    waitLocked([this, late] {
      return pa_context_get_state(ctx_) == PA_CONTEXT_READY ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || *late;
    });
  }
  // Subscribing before fetching leaves no gap in which a change is neither in the lists nor
  // reported as an event.
  pa_context_set_subscribe_callback(ctx_, &Callbacks::event, this);
  auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                     PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                     PA_SUBSCRIPTION_MASK_CLIENT);
  // The answer to the subscribe call is not awaited.
  if (pa_operation* op = pa_context_subscribe(ctx_, mask, nullptr, nullptr)) pa_operation_unref(op);
  fetchAll();
  // The same deadline covers the first fetch, which waits until all five lists have ended.
  waitLocked([this, late] { return pendingLists_ == 0 || *late; });
  bool ok = pendingLists_ == 0 && !failed();
  if (ok) opened();
  loop_->mu.unlock();
  return ok;
}

// Runs with the lock held, so no answer can decrement pendingLists_ before its request has counted
// it. Clients are requested before sink inputs, the order that the sinkInput callback's fallback
// to client pids relies on.
void Connection::fetchAll() {
  auto list = [this] {
    auto* r = new Request{this, Change::added, 0};
    r->list = true;
    requests_.insert(r);
    ++pendingLists_;
    return r;
  };
  // Each list is answered through its request; a refused one has nothing
  // coming and is dropped at once.
  auto started = [this](Request* r, pa_operation* op) {
    if (op) {
      pa_operation_unref(op);
      return;
    }
    requests_.erase(r);
    delete r;
    --pendingLists_;
  };
  Request* r = list();
  started(r, pa_context_get_server_info(ctx_, &Callbacks::server, r));
  r = list();
  started(r, pa_context_get_sink_info_list(ctx_, &Callbacks::sink, r));
  r = list();
  started(r, pa_context_get_source_info_list(ctx_, &Callbacks::source, r));
  r = list();
  started(r, pa_context_get_client_info_list(ctx_, &Callbacks::client, r));
  r = list();
  started(r, pa_context_get_sink_input_info_list(ctx_, &Callbacks::sinkInput, r));
}

// The loop is quit under the lock and then joined. Only after that is the context disconnected, so
// no libpulse callback runs during teardown, and its callbacks are cleared first. The main loop is
// freed after the context that uses it.
Connection::~Connection() {
  if (loop_ && loop_->thread.joinable()) {
    {
      std::lock_guard<std::recursive_mutex> lock(loop_->mu);
      pa_mainloop_quit(loop_->m, 0);
    }
    if (onOwnThread())
      loop_->thread.detach();  // never expected: the loop cannot join itself
    else
      loop_->thread.join();
  }
  if (ctx_) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_ && loop_->m) pa_mainloop_free(loop_->m);
  // Requests still here never got their ending call.
  for (void* r : requests_) delete static_cast<Request*>(r);
}

std::unique_ptr<soundserver::Tap> Connection::tap(const std::string& sink, Excluded excluded,
                                                  OnBuffer onBuffer, std::function<void()> onEnd,
                                                  std::string* why) {
  return Tap::open(self(), sink, std::move(excluded), std::move(onBuffer), std::move(onEnd), why);
}

bool Connection::onOwnThread() const {
  // Compares with the id that run recorded; false with no loop or before the loop thread starts.
  return loop_ && loop_->id.load() == std::this_thread::get_id();
}

void Connection::locked(const std::function<void()>& fn) {
  // On the loop thread, run already holds the lock.
  if (onOwnThread()) {
    fn();
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(loop_->mu);
  fn();
}

// The caller must hold the lock exactly once, since the wait releases only one level. The main
// loop is woken so that poll, seeing a waiter, skips its batch wait. The lock is adopted and
// released again, so the caller still holds it on return. The wait also ends when the connection
// fails.
void Connection::waitLocked(const std::function<bool()>& done) {
  // The caller holds the lock once; waiting releases it.
  ++loop_->waiters;
  pa_mainloop_wakeup(loop_->m);
  std::unique_lock<std::recursive_mutex> lock(loop_->mu, std::adopt_lock);
  while (!done() && !failed()) loop_->cv.wait(lock);
  lock.release();
  --loop_->waiters;
}

void Connection::signal() {
  loop_->cv.notify_all();
}

void Connection::every(double seconds, std::function<bool()> fn) {
  locked([&] {
    // Seconds become microseconds, so 2.5 gives 2,500,000; zero or less fires at once.
    auto usec = pa_usec_t(seconds > 0 ? seconds * 1e6 : 0);
    auto* r = new Repeat{ctx_, usec, std::move(fn)};
    pa_time_event* e = pa_context_rttime_new(ctx_, pa_rtclock_now() + usec, &repeatTick, r);
    // If the timer cannot be made, fn is dropped and never runs.
    if (!e) {
      delete r;
      return;
    }
    // From here the timer owns the Repeat and frees it when the timer is destroyed.
    pa_mainloop_get_api(loop_->m)->time_set_destroy(e, &repeatFree);
  });
}

// A failed or terminated context is handed to lost(). Any other state change only wakes waiters
// such as connect.
void Connection::onState() {
  pa_context_state_t st = pa_context_get_state(ctx_);
  if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED)
    lost();
  else
    signal();
}

// Example: a SINK CHANGE event for index 3 starts a sink request marked changed; its answer stores
// sinks[3] and tells (sink, changed, 3). Removals are applied to the mirror and told at once,
// without a request. Facilities other than the five handled here are ignored.
void Connection::onEvent(unsigned type, uint32_t index) {
  unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  unsigned what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Client events only maintain the pid table. A removal drops the pid, a new client is fetched, a
  // changed client is ignored, and no listener is told.
  if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
    if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
      std::lock_guard<std::mutex> lock(mirrorMu_);
      mirror_.clientPids.erase(index);
    } else if (what == PA_SUBSCRIPTION_EVENT_NEW) {
      auto* r = new Request{this, Change::added, index};
      requests_.insert(r);
      if (pa_operation* op = pa_context_get_client_info(ctx_, index, &Callbacks::client, r)) {
        pa_operation_unref(op);
      } else {
        requests_.erase(r);
        delete r;
      }
    }
    return;
  }
  Kind kind;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
      kind = Kind::server;
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
      kind = Kind::sink;
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      kind = Kind::source;
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      kind = Kind::stream;
      break;
    default:
      return;
  }
  if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
    // Server removals are neither mirrored nor told.
    if (kind == Kind::server) return;
    {
      std::lock_guard<std::mutex> lock(mirrorMu_);
      if (kind == Kind::sink) mirror_.sinks.erase(index);
      if (kind == Kind::source) mirror_.sources.erase(index);
      if (kind == Kind::stream) mirror_.sinkInputs.erase(index);
    }
    notify(kind, Change::removed, index);
    return;
  }
  auto* r =
      new Request{this, what == PA_SUBSCRIPTION_EVENT_NEW ? Change::added : Change::changed, index};
  requests_.insert(r);
  pa_operation* op = nullptr;
  switch (kind) {
    case Kind::server:
      op = pa_context_get_server_info(ctx_, &Callbacks::server, r);
      break;
    case Kind::sink:
      op = pa_context_get_sink_info_by_index(ctx_, index, &Callbacks::sink, r);
      break;
    case Kind::source:
      op = pa_context_get_source_info_by_index(ctx_, index, &Callbacks::source, r);
      break;
    case Kind::stream:
      op = pa_context_get_sink_input_info(ctx_, index, &Callbacks::sinkInput, r);
      break;
  }
  if (op) {
    pa_operation_unref(op);
  } else {
    // A refused request is dropped, so that event is never told.
    requests_.erase(r);
    delete r;
  }
}

}  // namespace tavlo::pulse
