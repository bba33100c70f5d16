// An unbuffered start signal: each raise is handed to exactly one waiting
// receiver, and a raiser waits while no receiver waits. Both sides also watch
// stop signals, so neither waits past the end of its run. Loop only.
#pragma once

#include <vector>

#include "core/service/loop/event_loop.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class StartSignal {
 public:
  explicit StartSignal(Executor executor) : executor_(std::move(executor)) {}

  // Waits for a raise. True when one was taken; false when `stop` fired first.
  Task<bool> receive(StopSignal& stop);
  // Hands one raise to a waiting receiver, waiting for one to come. True when
  // it was taken; false when one of `watch` fired first.
  Task<bool> raise(std::vector<StopSignal*> watch);

 private:
  Executor executor_;
  WaiterQueue receivers_;
  WaiterQueue raisers_;
};

}  // namespace uvivi
