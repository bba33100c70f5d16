/*
 * Runs the scheduler on real threads against the steady clock. Tasks handed over out of order must
 * run by due time and not early, a large batch must get through two threads, and destruction must
 * release a task that is not yet due. Task results are shared with the test thread through a mutex
 * or an atomic.
 */
#include "core/service/common/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace uvivi {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerTest, RunsTasksInDueOrderNotBefore) {
  Scheduler scheduler(2);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  // Taken before any task is scheduled, so a measured time can't come out shorter than the task's
  // delay.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at(3);
  // Scheduled with delays of 110, 30 and 70 ms, so plain insertion order would fail the check.
  for (int i : {2, 0, 1}) {
    scheduler.runAfter(std::chrono::milliseconds(30 + 40 * i), [&, i] {
      std::lock_guard lock(mu);
      at[static_cast<size_t>(i)] = std::chrono::steady_clock::now() - t0;
      order.push_back(i);
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (int i = 0; i < 3; ++i) EXPECT_GE(at[static_cast<size_t>(i)], std::chrono::milliseconds(30 + 40 * i));
}

TEST(SchedulerTest, ManyTasksOnFewThreads) {
  Scheduler scheduler(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 5000; ++i) scheduler.runSoon([&] { ++done; });
  // Polls for at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && done < 5000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 5000);
}

TEST(SchedulerTest, DestructionDropsTasksNotStarted) {
  auto held = std::make_shared<int>(1);
  {
    Scheduler scheduler(1);
    scheduler.runAfter(1h, [held] {});
    // One owner is the test, the other the closure waiting in the scheduler.
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace uvivi
