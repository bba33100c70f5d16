/*
 * Lends at most slots_ slots at a time: acquire sleeps on freed_ until a release lowers inUse_
 * below that limit.
 */
#include "core/service/common/truck_slots.h"

namespace uvivi {

void TruckSlots::acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return inUse_ < slots_; });
  ++inUse_;
}

void TruckSlots::release() {
  {
    std::lock_guard lock(mu_);
    --inUse_;
  }
  freed_.notify_one();
}

int64_t TruckSlots::inUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

}  // namespace uvivi
