// A one-shot broadcast: firing it wakes every waiter at once and it stays
// fired. It can be tested without waiting (fired(), from any thread), slept
// on together with a timer (the first of the two decides) and watched by the
// other waits of the loop through its waiter set.
//
// fire() may be called from any thread; the waits run on the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/loop/bounded_wait.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  explicit StopSignal(Executor executor) : executor_(std::move(executor)) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires the signal; later calls do nothing. Off the loop the wake-up is
  // posted to it. The signals linked with alsoFire fire with it.
  void fire() EXCLUDES(linkedMutex_);
  // Fires `other` (a signal of another loop) when this one fires, at once
  // when it has already: a run's stop reaches the trucks of every loop.
  // Any thread.
  void alsoFire(std::shared_ptr<StopSignal> other) EXCLUDES(linkedMutex_);
  // The stop test: true once fired. Never blocks.
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Sleeps for `d` unless the signal fires first; true when it has fired
  // (at once when it already had). Loop only. The second form sleeps until
  // `deadline` and reuses the caller's waiter, which saves a timer per
  // sleep on hot paths.
  Task<bool> sleepFor(std::chrono::nanoseconds d);
  Task<bool> sleepUntil(Waiter& waiter, Waiter::Clock::time_point deadline);
  // Waits until the signal fires. Loop only.
  Task<void> wait();

  // Runs `action` unless the signal has fired. Loop only, where nothing can
  // fire it in between. Returns whether it ran.
  template <typename Fn>
  bool runUnlessFired(Fn&& action) {
    if (fired()) return false;
    action();
    return true;
  }

  // The waiters to wake when the signal fires, for waits that watch it.
  // Loop only.
  WaiterSet& waiters() { return waiters_; }
  const Executor& executor() const { return executor_; }

 private:
  void wakeAll() { waiters_.wakeAll(); }

  Executor executor_;
  std::atomic<bool> fired_{false};
  WaiterSet waiters_;
  Mutex linkedMutex_;
  std::vector<std::shared_ptr<StopSignal>> linked_ GUARDED_BY(linkedMutex_);
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

}  // namespace uvivi
