#include "core/service/loop/shared_semaphore.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace uvivi {

Task<bool> SharedSemaphore::acquire(StopSignal* stop) {
  const auto any = co_await asio::this_coro::executor;
  const Executor* executor = any.target<Executor>();
  assert(executor != nullptr);  // every loop is an io_context's
  if (stop && stop->fired()) co_return false;
  Taker me(any);
  {
    MutexLock lock(mu_);
    if (waiting_.empty() && inUse_.load(std::memory_order_relaxed) < places_) {
      inUse_.fetch_add(1, std::memory_order_acq_rel);
      co_return true;
    }
    waiting_.push_back(Waiting{&me, *executor});
  }
  // A taker destroyed while it waits (at the loop's end) leaves the queue.
  struct Leave {
    SharedSemaphore& semaphore;
    Taker* taker;
    ~Leave() { semaphore.leave(taker); }
  } leave{*this, &me};
  if (stop) {
    co_await stop->sleepUntil(me.waiter, Waiter::Clock::time_point::max());
  } else {
    co_await me.waiter.wait();
  }
  // Still queued: the stop came first, and nothing was handed over.
  if (this->leave(&me)) co_return false;
  // A release handed its place over (the count stays). Its wake may still
  // be on its way: the frame stays until it has run.
  while (!me.wakeRan) {
    me.waiter.reset();
    co_await me.waiter.wait();
  }
  co_return true;
}

void SharedSemaphore::release() {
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
  // The taker is off the queue and its coroutine waits until this wake has
  // run: only the end of its loop could destroy it, and that drops this
  // wake unrun.
  const auto wake = [taker = next.taker] {
    taker->wakeRan = true;
    taker->waiter.wake();
  };
  if (next.executor.running_in_this_thread()) {
    wake();
  } else {
    asio::post(next.executor, wake);
  }
}

bool SharedSemaphore::leave(Taker* taker) {
  MutexLock lock(mu_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [taker](const Waiting& w) { return w.taker == taker; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

size_t SharedSemaphore::waiting() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

int64_t SharedSemaphore::capacity() const {
  MutexLock lock(mu_);
  return places_;
}

void SharedSemaphore::setCapacity(int64_t places) {
  MutexLock lock(mu_);
  places_ = places;
}

}  // namespace uvivi
