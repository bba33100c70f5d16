// A counting semaphore of truck slots, shared by the trucks of every loop.
// Taking a slot waits, in arrival order whatever the taker's loop, while
// all are taken; it does not watch a stop signal. The number of slots in
// use can be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class TruckSlots {
 public:
  explicit TruckSlots(int64_t slots) : slots_(slots) {}
  TruckSlots(const TruckSlots&) = delete;
  TruckSlots& operator=(const TruckSlots&) = delete;

  // From a coroutine of any loop.
  Task<void> acquire() EXCLUDES(mu_);
  // From any thread. A waiter on another loop is woken there.
  void release() EXCLUDES(mu_);
  int64_t inUse() const { return inUse_.load(std::memory_order_acquire); }
  // The takers waiting for a slot, from any thread.
  size_t waiting() const EXCLUDES(mu_);
  int64_t capacity() const EXCLUDES(mu_);
  // Before any slot is taken (the fleet limit comes from the settings).
  void setCapacity(int64_t slots) EXCLUDES(mu_);

 private:
  struct Waiting {
    Waiter* waiter;
    Executor executor;  // of the waiter's loop
  };
  // Takes `waiter` off the queue if it is still in it.
  void leave(Waiter* waiter) EXCLUDES(mu_);

  mutable Mutex mu_;
  int64_t slots_ GUARDED_BY(mu_);
  std::atomic<int64_t> inUse_{0};  // changed only under mu_
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
};

}  // namespace uvivi
