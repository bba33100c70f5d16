// The speed multiplier: read by every pause that it divides and by the
// views, set by /setSpeed. A change wakes the pauses under way on every
// loop, so that each goes on at the new speed.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "core/service/loop/event_loop.h"
#include "core/service/common/mutex.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/loop/waiter.h"
#include "core/service/state/loop_figures.h"

namespace uvivi {

class SpeedControl {
 public:
  // `loop` is where the pauses wait (loop 0); more loops are added with
  // addLoop.
  explicit SpeedControl(Executor loop) { addLoop(std::move(loop)); }
  SpeedControl(const SpeedControl&) = delete;
  SpeedControl& operator=(const SpeedControl&) = delete;

  // Before the first pause: pauses may also wait on `loop`, whose index
  // (1, 2, ...) is returned.
  size_t addLoop(Executor loop);
  size_t loops() const { return loops_.size(); }

  // Any thread.
  double multiplier() const EXCLUDES(mu_);
  void set(double multiplier) EXCLUDES(mu_);

  // On loop `loop` only: the pauses to wake there when the multiplier
  // changes.
  WaiterSet& changed(size_t loop = 0) { return loops_[loop]->changed; }

 private:
  struct Loop {
    explicit Loop(Executor e) : executor(std::move(e)) {}
    const Executor executor;
    WaiterSet changed;
  };

  std::vector<std::unique_ptr<Loop>> loops_;  // fixed once the pauses begin
  mutable SharedMutex mu_;
  double multiplier_ GUARDED_BY(mu_) = 1.0;
};

// A pause of `base` divided by the speed multiplier, unless `stop` fires
// first; true when it has fired (at once when it already had). When the
// multiplier changes meanwhile the pause goes on at the new speed: the
// fraction of it already slept counts, the rest is divided by the new
// multiplier. `waiter` is the caller's, reused from pause to pause. On loop
// `loop` of `speed` only. With `figures`, a pause that ran to its end tells
// them how late it ended.
Task<bool> sleepAtSpeed(SpeedControl& speed, StopSignal& stop, Waiter& waiter, std::chrono::nanoseconds base,
                        size_t loop = 0, LoopFigures* figures = nullptr);

}  // namespace uvivi
