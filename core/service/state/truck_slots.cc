#include "core/service/state/truck_slots.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace uvivi {

Task<void> TruckSlots::acquire() {
  const auto any = co_await asio::this_coro::executor;
  const Executor* executor = any.target<Executor>();
  assert(executor != nullptr);  // every loop is an io_context's
  Waiter me(any);
  {
    MutexLock lock(mu_);
    if (waiting_.empty() && inUse_.load(std::memory_order_relaxed) < slots_) {
      inUse_.fetch_add(1, std::memory_order_acq_rel);
      co_return;
    }
    waiting_.push_back(Waiting{&me, *executor});
  }
  // A truck destroyed while it waits (at the loop's end) leaves the queue.
  struct Leave {
    TruckSlots& slots;
    Waiter* waiter;
    ~Leave() { slots.leave(waiter); }
  } leave{*this, &me};
  co_await me.wait();  // release() handed its slot over: the count stays
}

void TruckSlots::release() {
  std::optional<Waiting> taken;
  {
    MutexLock lock(mu_);
    if (waiting_.empty()) {
      inUse_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    taken = waiting_.front();
    waiting_.pop_front();
  }
  const Waiting& next = *taken;
  // The waiter is off the queue and its coroutine waits until woken: only
  // the end of its loop could destroy it, and that drops this wake unrun.
  if (next.executor.running_in_this_thread()) {
    next.waiter->wake();
  } else {
    asio::post(next.executor, [waiter = next.waiter] { waiter->wake(); });
  }
}

void TruckSlots::leave(Waiter* waiter) {
  MutexLock lock(mu_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [waiter](const Waiting& w) { return w.waiter == waiter; });
  if (it != waiting_.end()) waiting_.erase(it);
}

size_t TruckSlots::waiting() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

int64_t TruckSlots::capacity() const {
  MutexLock lock(mu_);
  return slots_;
}

void TruckSlots::setCapacity(int64_t slots) {
  MutexLock lock(mu_);
  slots_ = slots;
}

}  // namespace uvivi
