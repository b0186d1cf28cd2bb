// Serial queues, timers, groups, semaphores and independent tasks.
//
// Every queue belongs to an Executor. The real executor runs each serial
// queue on a thread of its own and reads the system clocks; a
// ManualExecutor runs queued work on the thread that advances its virtual
// clock, so timings of 0.1 s or 5 s can be tested without sleeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tavlo {

using Task = std::function<void()>;

// A queued task that can still be called off before it starts.
class WorkItem {
 public:
  explicit WorkItem(Task task) : task_(std::move(task)) {}
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }
  void perform() {
    if (!cancelled_) task_();
  }

 private:
  std::atomic<bool> cancelled_{false};
  Task task_;
};
using WorkItemPtr = std::shared_ptr<WorkItem>;

class Queue;

// Where queued work runs and what time it is.
class Executor {
 public:
  virtual ~Executor() = default;
  // Monotonic seconds; the origin is arbitrary.
  virtual double now() const = 0;
  // Host clock ticks: nanoseconds of CLOCK_MONOTONIC (timebase 1/1).
  virtual uint64_t hostTicks() const = 0;
  // Wall-clock seconds since the Unix epoch.
  virtual double wallSeconds() const = 0;
  virtual std::unique_ptr<Queue> makeQueue(std::string label) = 0;
};

// The executor that queues and clocks use; the real one unless a test
// installed another.
Executor& executor();
void setExecutor(Executor* ex);  // nullptr restores the real one

// A serial, first-in-first-out queue.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual const std::string& label() const = 0;
  // Runs `task` after everything queued before it.
  virtual void async(Task task) = 0;
  // Runs `task` on the queue and returns when it has run. Called from the
  // queue itself, it runs `task` at once.
  virtual void sync(Task task) = 0;
  // Runs `item` `seconds` from now, unless it is cancelled first.
  virtual void after(double seconds, WorkItemPtr item) = 0;
  // True when called from a task of this queue.
  virtual bool isCurrent() const = 0;

  WorkItemPtr after(double seconds, Task task) {
    auto item = std::make_shared<WorkItem>(std::move(task));
    after(seconds, item);
    return item;
  }
};

// A queue made by the current executor.
std::unique_ptr<Queue> makeQueue(std::string label);
// The shared queue for short, unordered hand-offs.
Queue& globalQueue();

// A repeating timer on a queue, fixed rate with zero leeway: the n-th tick
// is due at first + n * interval, however late the previous one ran.
class Timer {
 public:
  Timer(Queue& queue, double firstSeconds, double intervalSeconds, Task handler);
  ~Timer();
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Counts outstanding work; runs notifications when the count reaches zero.
class Group {
 public:
  void enter();
  void leave();
  // Queues `task` on `queue` once the group is empty (at once if it is).
  void notify(Queue& queue, Task task);
  // Blocks until the group is empty; false when `seconds` ran out first.
  bool wait(double seconds = -1);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::vector<std::pair<Queue*, Task>> waiting_;
};
using GroupPtr = std::shared_ptr<Group>;

class Semaphore {
 public:
  explicit Semaphore(int value = 0) : value_(value) {}
  void signal();
  // False when `seconds` (negative: no limit) ran out before a signal.
  bool wait(double seconds = -1);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_;
};

// An independent task that can be asked to stop. The task polls
// isCancelled(); nobody waits for it.
class TaskHandle {
 public:
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};
using TaskHandlePtr = std::shared_ptr<TaskHandle>;

// Runs `body` on a detached thread of its own.
TaskHandlePtr startTask(std::function<void(TaskHandle&)> body);
// Starts a detached thread.
void detachThread(Task body);

// Parks the calling thread for good (the main thread of `record`).
[[noreturn]] void parkMainThread();
// Ends the process at once with `status`, after flushing stdio.
[[noreturn]] void exitProcess(int status);

}  // namespace tavlo
