// An unbuffered start signal: each raise is handed to exactly one waiting
// receiver, and a raiser waits while no receiver waits. Both sides also watch
// stop signals, so neither waits past the end of its run. Thread safe.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <mutex>

#include "core/service/common/stop_signal.h"

namespace uvivi {

class StartSignal {
 public:
  // Waits for a raise. True when one was taken; false when `stop` fired first.
  bool receive(StopSignal& stop);
  // Hands one raise to a waiting receiver, waiting for one to come. True when
  // it was taken; false when one of `watch` fired first.
  bool raise(std::initializer_list<StopSignal*> watch);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int receivers_ = 0;  // receivers waiting
  int handed_ = 0;     // raises handed to waiting receivers, not yet taken
};

}  // namespace uvivi
