// The speed multiplier: read by every pause that it divides and by the
// views, set by /setSpeed. A change wakes the pauses under way, so that each
// goes on at the new speed.
#pragma once

#include <chrono>

#include "core/service/loop/event_loop.h"
#include "core/service/common/mutex.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class SpeedControl {
 public:
  // `loop` is where the pauses wait.
  explicit SpeedControl(Executor loop) : loop_(std::move(loop)) {}
  SpeedControl(const SpeedControl&) = delete;
  SpeedControl& operator=(const SpeedControl&) = delete;

  // Any thread.
  double multiplier() const EXCLUDES(mu_);
  void set(double multiplier) EXCLUDES(mu_);

  // Loop only: the pauses to wake when the multiplier changes.
  WaiterSet& changed() { return changed_; }

 private:
  const Executor loop_;
  mutable SharedMutex mu_;
  double multiplier_ GUARDED_BY(mu_) = 1.0;
  WaiterSet changed_;
};

// A pause of `base` divided by the speed multiplier, unless `stop` fires
// first; true when it has fired (at once when it already had). When the
// multiplier changes meanwhile the pause goes on at the new speed: the
// fraction of it already slept counts, the rest is divided by the new
// multiplier. `waiter` is the caller's, reused from pause to pause. Loop only.
Task<bool> sleepAtSpeed(SpeedControl& speed, StopSignal& stop, Waiter& waiter, std::chrono::nanoseconds base);

}  // namespace uvivi
