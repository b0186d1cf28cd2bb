// Serial queues, delays, timers, groups and semaphores, on the manual clock
// where timing matters and on real threads where ordering does.
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sim/manual_executor.h"

namespace tavlo {
namespace {

// Installs the ManualExecutor for each test of this fixture, so every queue made in a test body
// runs on the virtual clock and only moves when the test advances it.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { setExecutor(&clock); }
  // Restored so the RealQueue tests that follow get the real executor again.
  void TearDown() override { setExecutor(nullptr); }
  ManualExecutor clock;
};

// Immediate work runs at elapsed 0 on runUntilIdle; delayed work waits for the clock: 0.2999 s
// reaches b (due 0.1 s) but not c (due 0.3 s), and the last 0.0001 s reaches c.
TEST_F(ManualClockTest, DelayedWorkRunsAtItsTimeInOrder) {
  auto q = makeQueue("q");
  std::vector<std::string> ran;
  double start = clock.now();
  auto record = [&](std::string what) {
    // `what` is copied because record's parameter is gone by the time the returned task runs;
    // `start` is copied and `clock` is captured by reference.
    return [&ran, &clock = clock, start, what] {
      // Elapsed milliseconds rounded to the nearest: 0.1 s gives 100.5, truncated to 100.
      ran.push_back(what + "@" + std::to_string(int((clock.now() - start) * 1000 + 0.5)));
    };
  };
  q->after(0.3, record("c"));
  q->async(record("a"));
  q->after(0.1, record("b"));
  q->async(record("a2"));
  clock.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"a@0", "a2@0"}));
  clock.advance(0.2999);
  EXPECT_EQ(ran.back(), "b@100");
  clock.advance(0.0001);
  EXPECT_EQ(ran.back(), "c@300");
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(ManualClockTest, CancelledItemNeverRuns) {
  auto q = makeQueue("q");
  int runs = 0;
  // Cancelled at 0.2 s, while still 0.1 s short of its due time; perform then skips the task when
  // the clock passes 0.3 s.
  auto item = q->after(0.3, [&] { ++runs; });
  clock.advance(0.2);
  item->cancel();
  clock.advance(1);
  EXPECT_EQ(runs, 0);
}

TEST_F(ManualClockTest, TimerTicksAtFixedRateUntilCancelled) {
  auto q = makeQueue("work");
  std::vector<int> ticks;
  double start = clock.now();
  // Ticks are due at first + n * interval, so within 0.35 s they land at 100, 200 and 300 ms.
  Timer timer(*q, 0.1, 0.1, [&] { ticks.push_back(int((clock.now() - start) * 1000 + 0.5)); });
  clock.advance(0.35);
  EXPECT_EQ(ticks, (std::vector<int>{100, 200, 300}));
  timer.cancel();
  clock.advance(1);
  EXPECT_EQ(ticks.size(), 3u);
}

TEST_F(ManualClockTest, TimerCancelledFromItsHandlerStops) {
  auto q = makeQueue("work");
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  // `timer` is assigned before the clock is advanced, so the handler never sees it empty;
  // cancelling on the second tick must hold although about ten ticks fall due within 1 s.
  timer = std::make_unique<Timer>(*q, 0.1, 0.1, [&] {
    if (++ticks == 2) timer->cancel();
  });
  clock.advance(1);
  EXPECT_EQ(ticks, 2);
}

TEST_F(ManualClockTest, GroupNotifiesOnceEmpty) {
  auto q = makeQueue("q");
  Group group;
  int notified = 0;
  group.enter();
  group.enter();
  // Registered while the count is 2; one leave is not enough, and the second leave only queues the
  // task on `q`, so runUntilIdle is still needed to run it.
  group.notify(*q, [&] { ++notified; });
  group.leave();
  clock.runUntilIdle();
  EXPECT_EQ(notified, 0);
  group.leave();
  clock.runUntilIdle();
  EXPECT_EQ(notified, 1);
  group.notify(*q, [&] { ++notified; });  // already empty: queued at once
  clock.runUntilIdle();
  EXPECT_EQ(notified, 2);
}

TEST_F(ManualClockTest, IsCurrentOnlyInsideItsOwnTasks) {
  auto a = makeQueue("a");
  auto b = makeQueue("b");
  bool aInA = false, bInA = true;
  a->async([&] {
    aInA = a->isCurrent();
    bInA = b->isCurrent();
  });
  clock.runUntilIdle();
  EXPECT_TRUE(aInA);
  EXPECT_FALSE(bInA);
  // On the test thread, outside any task, no queue is current.
  EXPECT_FALSE(a->isCurrent());
}

TEST(RealQueue, SerialFifoAcrossThreads) {
  auto q = makeQueue("q");
  std::vector<int> seen;
  for (int i = 0; i < 1000; ++i) q->async([&seen, i] { seen.push_back(i); });
  // An empty sync acts as a barrier: on a FIFO queue it returns only after all 1000 earlier tasks
  // ran, so `seen` is read without a lock.
  q->sync([] {});
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[size_t(i)], i);
}

TEST(RealQueue, SyncFromItselfRunsInline) {
  auto q = makeQueue("q");
  bool inner = false;
  // The inner sync is made from `q`'s own task, so it runs inline; the outer sync waits on it.
  q->sync([&] { q->sync([&] { inner = q->isCurrent(); }); });
  EXPECT_TRUE(inner);
}

TEST(RealQueue, DelaysOrderWork) {
  auto q = makeQueue("q");
  std::vector<int> order;
  Semaphore done;
  q->after(0.03, [&] {
    order.push_back(3);
    done.signal();
  });
  q->after(0.01, [&] { order.push_back(1); });
  auto cancelled = q->after(0.02, [&] { order.push_back(2); });
  // Cancelled before its 0.02 s delay; the item queued later but due sooner (0.01 s) must run
  // first, giving 1 then 3.
  cancelled->cancel();
  ASSERT_TRUE(done.wait(5));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(RealQueue, TimerRepeatsOnRealThreads) {
  auto q = makeQueue("q");
  std::atomic<int> ticks{0};
  Semaphore third;
  Timer timer(*q, 0.001, 0.001, [&] {
    if (++ticks == 3) third.signal();
  });
  EXPECT_TRUE(third.wait(5));
  timer.cancel();
  // The barrier lets any tick already queued run out; after it the count must stay put through 20
  // ms.
  q->sync([] {});
  int after = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), after);
}

TEST(Semaphore, SignalBeforeWaitAndTimeout) {
  Semaphore s;
  EXPECT_FALSE(s.wait(0.01));
  s.signal();
  // The earlier signal is kept as a count, so a zero-second wait succeeds without blocking.
  EXPECT_TRUE(s.wait(0));
  std::thread t([&] { s.signal(); });
  EXPECT_TRUE(s.wait());
  t.join();
}

TEST(Group, WaitReturnsWhenLastLeaves) {
  Group g;
  g.enter();
  // Times out while one member is still inside; the leave from another thread then wakes the
  // unlimited wait.
  EXPECT_FALSE(g.wait(0.01));
  std::thread t([&] { g.leave(); });
  EXPECT_TRUE(g.wait());
  t.join();
}

TEST(Tasks, CancellationIsSeenByTheTask) {
  Semaphore started, finished;
  std::atomic<bool> sawCancel{false};
  auto handle = startTask([&](TaskHandle& self) {
    started.signal();
    while (!self.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawCancel = true;
    finished.signal();
  });
  // Waiting for `started` makes the cancel reach a task already in its polling loop.
  ASSERT_TRUE(started.wait(5));
  handle->cancel();
  ASSERT_TRUE(finished.wait(5));
  EXPECT_TRUE(sawCancel);
}

TEST(HostClock, IsMonotonicNanoseconds) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t before = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  // Bracketed by two CLOCK_MONOTONIC readings in nanoseconds, so hostTicks must use the same clock
  // and unit; equality is allowed at both ends.
  uint64_t host = executor().hostTicks();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t after = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  EXPECT_LE(before, host);
  EXPECT_LE(host, after);
}

}  // namespace
}  // namespace tavlo
