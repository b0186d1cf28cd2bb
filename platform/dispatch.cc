/*
 * Implements the real executor: serial queues, each served by its own thread in due-time order,
 * plus monotonic and wall clocks. The process-wide switch set by setExecutor decides what
 * executor(), makeQueue and globalQueue return. A timer reposts itself on its queue through a weak
 * pointer to shared state, so cancelling or destroying the Timer ends the chain. Group and
 * Semaphore are counters guarded by a mutex and condition variable. The remaining functions start
 * detached threads, park the main thread and end the process.
 */
#include "platform/dispatch.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavlo {
namespace {

double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A serial queue served by a thread of its own.
class ThreadQueue : public Queue {
 public:
  explicit ThreadQueue(std::string label) : label_(std::move(label)) {
    // The thread starts in the body, after every member is initialized, so run() never sees an
    // unconstructed field.
    thread_ = std::thread([this] { run(); });
  }
  // Pending tasks are dropped, not run; the loop ends at its next stopping_ check. A thread cannot
  // join itself, so it is detached when destruction happens on the queue's own thread.
  ~ThreadQueue() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      if (isCurrent())
        thread_.detach();
      else
        thread_.join();
    }
  }

  const std::string& label() const override { return label_; }

  void async(Task task) override { post(0, std::make_shared<WorkItem>(std::move(task))); }

  void sync(Task task) override {
    // On its own thread the task runs inline, because waiting for itself would deadlock.
    if (isCurrent()) {
      task();
      return;
    }
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    // Locals are captured by reference, which holds only because this call blocks until the
    // wrapper has run.
    async([&] {
      task();
      // finished is set under m so the waiter cannot miss the notification between its predicate
      // check and its wait.
      std::lock_guard<std::mutex> lock(m);
      finished = true;
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    done.wait(lock, [&] { return finished; });
  }

  void after(double seconds, WorkItemPtr item) override {
    // Negative delays are clamped to 0.
    post(seconds > 0 ? seconds : 0, std::move(item));
  }

  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void post(double delay, WorkItemPtr item) {
    // Notified under the lock: once the queue has taken the task, the poster
    // is done with this object, which may then go away.
    std::lock_guard<std::mutex> lock(mu_);
    // The map sorts by due time. seq_ breaks ties, so items with equal due times run in posting
    // order and never share a key.
    tasks_.emplace(std::make_tuple(monotonicSeconds() + delay, seq_++), std::move(item));
    cv_.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (tasks_.empty()) {
        // Woken by a post or by destruction; a spurious wake just loops.
        cv_.wait(lock);
        continue;
      }
      auto first = tasks_.begin();
      double due = std::get<0>(first->first);
      double now = monotonicSeconds();
      if (due > now) {
        // A post of an earlier item wakes this wait, so the loop picks the new first item.
        cv_.wait_for(lock, std::chrono::duration<double>(due - now));
        continue;
      }
      WorkItemPtr item = std::move(first->second);
      tasks_.erase(first);
      // The lock is released while performing so a task can post to this queue. Resetting item
      // before relocking frees the task's captures outside the lock.
      lock.unlock();
      item->perform();
      item.reset();
      lock.lock();
    }
  }

  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::tuple<double, uint64_t>, WorkItemPtr> tasks_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

class RealExecutor : public Executor {
 public:
  double now() const override { return monotonicSeconds(); }
  uint64_t hostTicks() const override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Integer nanoseconds on the same monotonic clock as now().
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  }
  double wallSeconds() const override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
  std::unique_ptr<Queue> makeQueue(std::string label) override {
    return std::make_unique<ThreadQueue>(std::move(label));
  }
};

RealExecutor& realExecutor() {
  static RealExecutor* real = new RealExecutor;  // never destroyed: queues outlive main
  return *real;
}

// Null selects realExecutor. Atomic so setExecutor can switch executors from any thread.
std::atomic<Executor*> current{nullptr};

}  // namespace

Executor& executor() {
  Executor* ex = current.load();
  return ex ? *ex : realExecutor();
}

void setExecutor(Executor* ex) {
  current.store(ex);
}

std::unique_ptr<Queue> makeQueue(std::string label) {
  return executor().makeQueue(std::move(label));
}

Queue& globalQueue() {
  // Created on the first call even when another executor is installed, and kept until exit.
  static Queue* realGlobal = realExecutor().makeQueue("tavlo.global").release();
  Executor* ex = current.load();
  if (!ex) return *realGlobal;
  // One global queue per installed executor.
  static std::mutex mu;
  static std::map<Executor*, std::unique_ptr<Queue>> perExecutor;
  std::lock_guard<std::mutex> lock(mu);
  // The first call for each executor makes its queue, and later calls return that same queue.
  auto& q = perExecutor[ex];
  if (!q) q = ex->makeQueue("tavlo.global");
  return *q;
}

// Timer

struct Timer::State {
  Queue* queue;
  double interval;
  double next;
  Task handler;
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  WorkItemPtr item;
};

namespace {
void scheduleTick(const std::shared_ptr<Timer::State>& s);
}

// The first tick is due at now() + firstSeconds. State keeps a raw pointer, so the queue must
// outlive the timer.
Timer::Timer(Queue& queue, double firstSeconds, double intervalSeconds, Task handler)
    : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  state_->interval = intervalSeconds;
  state_->next = executor().now() + firstSeconds;
  state_->handler = std::move(handler);
  scheduleTick(state_);
}

Timer::~Timer() {
  cancel();
}

void Timer::cancel() {
  // The flag is set before locking, so a tick already inside its handler sees it and does not
  // repost. Cancelling the stored item stops a pending tick.
  state_->cancelled = true;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->item) state_->item->cancel();
}

namespace {
void scheduleTick(const std::shared_ptr<Timer::State>& s) {
  // The weak pointer keeps a pending item from holding the state alive; once the Timer is gone,
  // lock() fails and the tick does nothing.
  std::weak_ptr<Timer::State> weak = s;
  // next advances from the previous due time, not from when the handler ran, so ticks do not
  // drift. First 0.5 and interval 1 at t=10 give 10.5, 11.5, 12.5. A late tick yields a negative
  // delay, which ThreadQueue::after treats as 0.
  double delay = s->next - executor().now();
  auto item = std::make_shared<WorkItem>([weak] {
    auto st = weak.lock();
    if (!st || st->cancelled) return;
    st->handler();
    if (st->cancelled) return;
    st->next += st->interval;
    scheduleTick(st);
  });
  {
    // Stored under mu so cancel() always sees the latest item.
    std::lock_guard<std::mutex> lock(s->mu);
    s->item = item;
  }
  s->queue->after(delay, item);
}
}  // namespace

// Group

void Group::enter() {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
}

void Group::leave() {
  std::vector<std::pair<Queue*, Task>> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A leave without a matching enter keeps the count at 0.
    if (count_ > 0) --count_;
    // Waiting tasks are posted outside the lock once the count reaches 0, and notify_all releases
    // wait().
    if (count_ == 0) ready.swap(waiting_);
    cv_.notify_all();
  }
  for (auto& [queue, task] : ready) queue->async(std::move(task));
}

void Group::notify(Queue& queue, Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ > 0) {
      waiting_.emplace_back(&queue, std::move(task));
      return;
    }
  }
  // When the count is already 0 the task is posted at once.
  queue.async(std::move(task));
}

bool Group::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // A negative timeout waits forever. Otherwise the result is false if the count is still above 0
  // at the timeout.
  if (seconds < 0) {
    cv_.wait(lock, [&] { return count_ == 0; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ == 0; });
}

// Semaphore

void Semaphore::signal() {
  // Notified under the lock: a waiter may destroy the semaphore as soon as it
  // returns.
  std::lock_guard<std::mutex> lock(mu_);
  ++value_;
  cv_.notify_one();
}

bool Semaphore::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // A negative timeout waits forever. A successful wait consumes one signal.
  if (seconds < 0) {
    cv_.wait(lock, [&] { return value_ > 0; });
  } else if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return value_ > 0; })) {
    return false;
  }
  --value_;
  return true;
}

// Tasks and threads

TaskHandlePtr startTask(std::function<void(TaskHandle&)> body) {
  auto handle = std::make_shared<TaskHandle>();
  // The thread holds a copy of handle, so it lives until body returns even if the caller drops it.
  std::thread([handle, body = std::move(body)] { body(*handle); }).detach();
  return handle;
}

void detachThread(Task body) {
  std::thread(std::move(body)).detach();
}

void parkMainThread() {
  // pause returns after every handled signal, so the loop keeps the thread parked forever.
  for (;;) pause();
}

void exitProcess(int status) {
  fflush(stdout);
  fflush(stderr);
  // _exit skips atexit handlers and static destructors, so stdout and stderr are flushed first.
  _exit(status);
}

}  // namespace tavlo
