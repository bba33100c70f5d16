// Counts tasks started and not yet ended. The loop's coroutines wait for the
// count to reach zero with wait(); threads outside the loop (tests, the end
// of the process) with waitFor(). add() and done() may be called from any
// thread; the loop's waiters are woken on the loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/service/loop/event_loop.h"
#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class TaskCounter {
 public:
  explicit TaskCounter(Executor executor) : executor_(std::move(executor)) {}

  void add(int64_t n = 1) EXCLUDES(mu_);
  void done() EXCLUDES(mu_);
  int64_t count() const EXCLUDES(mu_);

  // Loop only: waits until the count is zero.
  Task<void> wait();
  // Not on the loop: waits until the count is zero, at most `timeout`.
  bool waitFor(std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  void wakeLoopWaiters();

  Executor executor_;
  mutable Mutex mu_;
  CondVar zero_;
  int64_t count_ GUARDED_BY(mu_) = 0;
  WaiterSet loopWaiters_;  // loop only
};

}  // namespace uvivi
