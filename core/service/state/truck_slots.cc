#include "core/service/state/truck_slots.h"

namespace uvivi {

Task<void> TruckSlots::acquire() {
  if (waiting_.empty() && inUse() < slots_) {
    inUse_.fetch_add(1, std::memory_order_acq_rel);
    co_return;
  }
  Waiter me(executor_);
  WaiterQueue::Member queued(waiting_, me);
  co_await me.wait();  // release() handed its slot over: the count stays
}

void TruckSlots::release() {
  if (Waiter* next = waiting_.pop()) {
    next->wake();
    return;
  }
  inUse_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace uvivi
