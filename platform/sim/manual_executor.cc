/*
 * Implements a virtual-clock executor. Every queue posts into one map ordered by due time and then
 * by sequence number, so tasks due at the same time run in posting order. runOne takes the
 * earliest task not past a limit, moves the clock up to its due time and runs it outside the lock.
 * running_ records the queue the running task came from, and isCurrent reads it.
 */
#include "platform/sim/manual_executor.h"

#include <cmath>

namespace tavlo {

class ManualQueue : public Queue {
 public:
  ManualQueue(ManualExecutor& ex, std::string label) : ex_(ex), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void async(Task task) override { ex_.post(0, std::make_shared<WorkItem>(std::move(task)), this); }
  void sync(Task task) override {
    // Off the current queue, sync first drains everything due now, then runs the task on the
    // calling thread; on the current queue it runs the task at once.
    if (!isCurrent()) ex_.runUntilIdle();
    task();
  }
  void after(double seconds, WorkItemPtr item) override {
    // Negative delays are clamped to zero, so nothing is ever due before now.
    ex_.post(seconds > 0 ? seconds : 0, std::move(item), this);
  }
  bool isCurrent() const override {
    std::lock_guard<std::mutex> lock(ex_.mu_);
    return ex_.running_ == this;
  }

 private:
  ManualExecutor& ex_;
  std::string label_;
};

ManualExecutor::ManualExecutor() = default;
ManualExecutor::~ManualExecutor() = default;

double ManualExecutor::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

uint64_t ManualExecutor::hostTicks() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Ticks are nanoseconds of virtual time, so the starting clock of 1000 s gives 1e12 ticks.
  return uint64_t(std::llround(now_ * 1e9));
}

double ManualExecutor::wallSeconds() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Wall time is virtual time plus a fixed offset, so it advances only with the clock.
  return 1.7e9 + now_;
}

std::unique_ptr<Queue> ManualExecutor::makeQueue(std::string label) {
  return std::make_unique<ManualQueue>(*this, std::move(label));
}

void ManualExecutor::post(double delay, WorkItemPtr item, const Queue* queue) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.emplace(std::make_tuple(now_ + delay, seq_++), std::make_pair(queue, std::move(item)));
}

bool ManualExecutor::runOne(double limit) {
  std::pair<const Queue*, WorkItemPtr> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tasks_.empty()) return false;
    auto first = tasks_.begin();
    double due = std::get<0>(first->first);
    if (due > limit) return false;
    // The clock never moves backward; a task that came due earlier runs at the current time.
    if (due > now_) now_ = due;
    next = std::move(first->second);
    tasks_.erase(first);
    running_ = next.first;
  }
  // The task runs unlocked so that it can post more work; work posted for now is then picked up in
  // the same drain.
  next.second->perform();
  std::lock_guard<std::mutex> lock(mu_);
  running_ = nullptr;
  return true;
}

void ManualExecutor::runUntilIdle() {
  while (runOne(now())) {
  }
}

void ManualExecutor::advance(double seconds) {
  // From 1000 s, advance(1.4) runs tasks due up to 1001.4 s in order, then leaves the clock at
  // 1001.4 s even if nothing ran.
  double limit = now() + seconds;
  while (runOne(limit)) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (now_ < limit) now_ = limit;
}

size_t ManualExecutor::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

}  // namespace tavlo
