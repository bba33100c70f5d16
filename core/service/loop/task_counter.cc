/*
 * Keeps a count under a mutex and announces its fall to zero in two ways: threads blocked in
 * waitFor() are notified through a condition variable, and coroutines in wait() through a waiter
 * set that is touched on the loop alone.
 */
#include "core/service/loop/task_counter.h"

namespace uvivi {

void TaskCounter::add(int64_t n) {
  MutexLock lock(mu_);
  count_ += n;
}

void TaskCounter::done() {
  bool zero;
  {
    // Notified under the lock: a waiter may destroy the counter once it returns.
    MutexLock lock(mu_);
    zero = --count_ == 0;
    if (zero) zero_.notifyAll();
  }
  if (zero) wakeLoopWaiters();
}

void TaskCounter::wakeLoopWaiters() {
  if (executor_.running_in_this_thread()) {
    loopWaiters_.wakeAll(Waiter::Reason::kSignalled);
  } else {
    asio::post(executor_, [this] { loopWaiters_.wakeAll(Waiter::Reason::kSignalled); });
  }
}

int64_t TaskCounter::count() const {
  MutexLock lock(mu_);
  return count_;
}

Task<void> TaskCounter::wait() {
  while (count() != 0) {
    Waiter me(executor_);
    // A done() on another thread between the test and this line is not missed: its wake is posted,
    // so the loop runs it after this coroutine has suspended.
    WaiterSet::Member watching(loopWaiters_, me);
    co_await me.wait();
  }
}

bool TaskCounter::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (count_ != 0) {
    if (!zero_.waitUntil(mu_, deadline)) return count_ == 0;
  }
  return true;
}

}  // namespace uvivi
