/*
 * Counts unfinished tasks and at zero wakes both kinds of waiter: threads blocked in waitFor
 * through zero_, coroutines suspended in wait through loopWaiters_.
 */
#include "core/service/common/task_counter.h"

namespace uvivi {

void TaskCounter::add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void TaskCounter::done() {
  bool zero;
  {
    // Notified under the lock: a waiter may destroy the counter once it returns.
    std::lock_guard lock(mu_);
    zero = --count_ == 0;
    if (zero) zero_.notify_all();
  }
  if (zero) wakeLoopWaiters();
}

// Posting from other threads means that wakeAll runs only on executor_.
void TaskCounter::wakeLoopWaiters() {
  if (executor_.running_in_this_thread()) {
    loopWaiters_.wakeAll(Waiter::Reason::kSignalled);
  } else {
    asio::post(executor_, [this] { loopWaiters_.wakeAll(Waiter::Reason::kSignalled); });
  }
}

int64_t TaskCounter::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

Task<void> TaskCounter::wait() {
  // Tested again after each wake, since add() may have raised the count in the meantime.
  while (count() != 0) {
    Waiter me(executor_);
    WaiterSet::Member watching(loopWaiters_, me);
    co_await me.wait();
  }
}

bool TaskCounter::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

}  // namespace uvivi
