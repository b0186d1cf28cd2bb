// The test double of the executor: a virtual clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "platform/dispatch.h"

namespace tavlo {

// A virtual clock for tests: queued work runs on the thread that calls
// advance() or runUntilIdle(), in time order, never by itself. Thread-safe to
// post to.
class ManualExecutor : public Executor {
 public:
  ManualExecutor();
  ~ManualExecutor() override;

  double now() const override;
  uint64_t hostTicks() const override;
  double wallSeconds() const override;
  std::unique_ptr<Queue> makeQueue(std::string label) override;

  // Runs every task due now, including those they queue for now.
  void runUntilIdle();
  // Moves the clock forward, running tasks at their due times.
  void advance(double seconds);
  // Number of tasks waiting, due now or later (cancelled ones included).
  size_t pending() const;

 private:
  friend class ManualQueue;
  void post(double at, std::shared_ptr<WorkItem> item, const Queue* queue);
  bool runOne(double limit);

  mutable std::mutex mu_;
  double now_ = 1000.0;
  uint64_t seq_ = 0;
  std::map<std::tuple<double, uint64_t>, std::pair<const Queue*, WorkItemPtr>> tasks_;
  const Queue* running_ = nullptr;
};

}  // namespace tavlo
