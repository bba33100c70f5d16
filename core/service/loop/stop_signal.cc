#include "core/service/loop/stop_signal.h"

#include "core/service/loop/bounded_wait.h"

namespace uvivi {

void StopSignal::fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::shared_ptr<StopSignal>> linked;
  {
    // A link made after the exchange above sees the signal fired and fires
    // its signal itself; one made before is in the list.
    MutexLock lock(linkedMutex_);
    linked.swap(linked_);
  }
  for (const auto& other : linked) other->fire();
  if (executor_.running_in_this_thread()) {
    wakeAll();
    return;
  }
  // The owner keeps a signal fired from elsewhere alive until the loop ran
  // the wake-up (tests fire their own signals from the test thread).
  auto self = weak_from_this().lock();
  asio::post(executor_, [this, self] { wakeAll(); });
}

void StopSignal::alsoFire(std::shared_ptr<StopSignal> other) {
  {
    MutexLock lock(linkedMutex_);
    if (!fired()) {
      linked_.push_back(std::move(other));
      return;
    }
  }
  other->fire();
}

Task<bool> StopSignal::sleepFor(std::chrono::nanoseconds d) {
  Waiter waiter(executor_);
  const bool fired = co_await sleepUntil(waiter, Waiter::Clock::now() + boundedWait(d));
  co_return fired;
}

Task<bool> StopSignal::sleepUntil(Waiter& waiter, Waiter::Clock::time_point deadline) {
  if (fired()) co_return true;
  waiter.reset();
  WaiterSet::Member watching(waiters_, waiter);
  co_await waiter.unwokenWaitUntil(deadline);
  co_return fired();
}

Task<void> StopSignal::wait() {
  if (fired()) co_return;
  Waiter waiter(executor_);
  WaiterSet::Member watching(waiters_, waiter);
  co_await waiter.wait();
}

}  // namespace uvivi
