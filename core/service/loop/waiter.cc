/*
 * Suspends coroutines on a timer and resumes them by cancelling it. The waits funnel into
 * unwokenWaitUntil, and woken_, not the timer's result, tells a wake from a passed deadline.
 */
#include "core/service/loop/waiter.h"

#include <algorithm>

#include "core/service/loop/bounded_wait.h"

namespace uvivi {

Task<std::tuple<boost::system::error_code>> Waiter::unwokenWaitUntil(Clock::time_point deadline) {
  leaveQueue();
  if (deadline != Clock::time_point::max()) {
    if (!queues_) {
      queues_ = &asio::use_service<DeadlineQueues>(asio::query(timer_.get_executor(), asio::execution::context));
    }
    queues_->add(timer_, queued_, deadline, timer_.get_executor());
  }
  timer_.expires_at(queued_ ? Clock::time_point::max() : deadline);
  // As a tuple, the cancellation that a wake causes comes back as a value instead of being thrown.
  return timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<bool> Waiter::waitUntil(Clock::time_point deadline) {
  // An earlier wake found no pending wait to cancel, so without this test it would be lost until
  // the deadline.
  if (woken_) co_return true;
  co_await unwokenWaitUntil(deadline);
  co_return woken_;
}

Task<bool> Waiter::waitFor(std::chrono::nanoseconds d) {
  const bool woken = co_await waitUntil(Clock::now() + boundedWait(d));
  co_return woken;
}

Task<void> Waiter::wait() {
  while (!woken_) {
    co_await waitUntil(Clock::time_point::max());
  }
}

void WaiterSet::wakeAll(Waiter::Reason reason) {
  // A wake only cancels the waiter's timer: woken coroutines resume later
  // and leave the set themselves, so the list holds still meanwhile.
  for (Member* m = head_; m != nullptr; m = m->next_) m->w_.wake(reason);
}

void WaiterQueue::remove(Waiter* w) {
  auto it = std::find(queue_.begin(), queue_.end(), w);
  // A waiter that pop() already took off is no longer here.
  if (it != queue_.end()) queue_.erase(it);
}

Waiter* WaiterQueue::pop() {
  while (!queue_.empty()) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    if (!w->woken()) return w;
  }
  return nullptr;
}

}  // namespace uvivi
