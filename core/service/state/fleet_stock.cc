#include "core/service/state/fleet_stock.h"

namespace uvivi {

void FleetStock::loadAtPoint1(double weight) {
  MutexLock lock(coalMutex_);
  point1_ = point1_ - weight;
}

void FleetStock::unloadAtPoint2(double weight) {
  MutexLock lock(coalMutex_);
  point2_ = weight + point2_;
}

void FleetStock::loadAtPoint2(double weight) {
  MutexLock lock(coalMutex_);
  point2_ = point2_ - weight;
}

void FleetStock::unloadAtPoint1(double weight) {
  MutexLock lock(coalMutex_);
  point1_ = weight + point1_;
}

FleetStock::CoalTotals FleetStock::coal() const {
  MutexLock lock(coalMutex_);
  return {point1_, point2_};
}

bool FleetStock::enterRoad(size_t fleet) {
  onRoad_[fleet].fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(activeMutex_);
  if (active_++ != 0) return false;
  running_.store(true);
  return true;
}

bool FleetStock::leaveRoad(size_t fleet) {
  onRoad_[fleet].fetch_sub(1, std::memory_order_relaxed);
  MutexLock lock(activeMutex_);
  if (active_-- != 1) return false;
  running_.store(false);
  return true;
}

void FleetStock::clearActive() {
  MutexLock lock(activeMutex_);
  active_ = 0;
  running_.store(false);
}

int64_t FleetStock::active() const {
  MutexLock lock(activeMutex_);
  return active_;
}

}  // namespace uvivi
