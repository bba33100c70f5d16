// The fleet's stock: the coal at the two points and the trucks on the road,
// written by the truck tasks and read by /allStatus, /fleet and /metrics
// from any thread. Each group has its own lock, taken for one step and
// never across a wait; the on-road counts per fleet and the running flag
// are atomics that readers load without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/state/fleets.h"

namespace uvivi {

class FleetStock {
 public:
  struct CoalTotals {
    double point1;
    double point2;
  };

  FleetStock() = default;
  FleetStock(const FleetStock&) = delete;
  FleetStock& operator=(const FleetStock&) = delete;

  // A truck loads `weight` at point 1 / unloads it at point 2 / takes it
  // back from point 2 / returns it to point 1. Each is one step of its own,
  // as a reader may see the stock between any two.
  void loadAtPoint1(double weight) EXCLUDES(coalMutex_);
  void unloadAtPoint2(double weight) EXCLUDES(coalMutex_);
  void loadAtPoint2(double weight) EXCLUDES(coalMutex_);
  void unloadAtPoint1(double weight) EXCLUDES(coalMutex_);
  CoalTotals coal() const EXCLUDES(coalMutex_);

  // A truck of fleet `fleet` (its index in the fleet list) goes on the
  // road; true when it is the first one, which sets the running flag.
  bool enterRoad(size_t fleet) EXCLUDES(activeMutex_);
  // It leaves the road; true when it was the last one, which clears the flag.
  bool leaveRoad(size_t fleet) EXCLUDES(activeMutex_);
  // At the close of a run: no truck counts as active any more.
  void clearActive() EXCLUDES(activeMutex_);

  int64_t active() const EXCLUDES(activeMutex_);
  int64_t onRoad(size_t fleet) const { return onRoad_[fleet].load(std::memory_order_relaxed); }
  bool running() const { return running_.load(); }

 private:
  mutable Mutex coalMutex_;
  double point1_ GUARDED_BY(coalMutex_) = 2000000;
  double point2_ GUARDED_BY(coalMutex_) = 0;

  mutable Mutex activeMutex_;
  int64_t active_ GUARDED_BY(activeMutex_) = 0;
  std::atomic<bool> running_{false};  // stored only under activeMutex_
  std::array<std::atomic<int64_t>, kMaxFleets> onRoad_{};
};

}  // namespace uvivi
