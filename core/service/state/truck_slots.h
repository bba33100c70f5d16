// A counting semaphore of truck slots whose number of slots in use can be
// read from any thread. Taking a slot waits (on the loop, in arrival order)
// while all are taken; it does not watch a stop signal. Loop only otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/service/loop/event_loop.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class TruckSlots {
 public:
  TruckSlots(Executor executor, int64_t slots) : executor_(std::move(executor)), slots_(slots) {}

  Task<void> acquire();
  void release();
  int64_t inUse() const { return inUse_.load(std::memory_order_acquire); }
  int64_t capacity() const { return slots_; }
  // Before any slot is taken (the fleet limit comes from the settings).
  void setCapacity(int64_t slots) { slots_ = slots; }

 private:
  Executor executor_;
  int64_t slots_;
  std::atomic<int64_t> inUse_{0};
  WaiterQueue waiting_;
};

}  // namespace uvivi
