#include "core/service/loop/start_signal.h"

#include <memory>
#include <vector>

namespace uvivi {

// A receiver or a raiser is matched when the other side woke it. One woken
// by a stop signal first is skipped by the other side (WaiterQueue::pop), so
// a raise is never handed to a receiver that has given up, nor taken from a
// raiser that has.

Task<bool> StartSignal::receive(StopSignal& stop) {
  if (stop.fired()) co_return false;
  if (Waiter* raiser = raisers_.pop()) {
    raiser->wake();
    co_return true;
  }
  Waiter me(executor_);
  WaiterSet::Member watching(stop.waiters(), me);
  WaiterQueue::Member queued(receivers_, me);
  co_await me.wait();
  co_return me.reason() == Waiter::Reason::kSignalled;
}

Task<bool> StartSignal::raise(std::vector<StopSignal*> watch) {
  for (StopSignal* s : watch) {
    if (s->fired()) co_return false;
  }
  if (Waiter* receiver = receivers_.pop()) {
    receiver->wake();
    co_return true;
  }
  Waiter me(executor_);
  std::vector<std::unique_ptr<WaiterSet::Member>> watching;
  for (StopSignal* s : watch) watching.push_back(std::make_unique<WaiterSet::Member>(s->waiters(), me));
  WaiterQueue::Member queued(raisers_, me);
  co_await me.wait();
  co_return me.reason() == Waiter::Reason::kSignalled;
}

}  // namespace uvivi
