/*
 * Pairs raisers with receivers through two counts under mu_: receivers_ - handed_ is the number
 * still free, so with 2 and 1 one more raise passes.
 */
#include "core/service/common/start_signal.h"

#include <vector>

namespace uvivi {

bool StartSignal::receive(StopSignal& stop) {
  auto wake = stop.onFire([this] {
    // fired() changes outside mu_; locking here keeps the notify from falling between a waiter's
    // test and its sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++receivers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return handed_ > 0 || stop.fired(); });
  --receivers_;
  const bool taken = handed_ > 0;
  if (taken) --handed_;
  lock.unlock();
  return taken;  // `wake` is dropped here, after the lock is released
}

bool StartSignal::raise(std::initializer_list<StopSignal*> watch) {
  std::vector<StopSignal::Subscription> wakes;
  for (StopSignal* s : watch) {
    wakes.push_back(s->onFire([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }));
  }
  auto anyFired = [&] {
    for (StopSignal* s : watch) {
      if (s->fired()) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return receivers_ > handed_ || anyFired(); });
  // On this return `lock`, declared after `wakes`, is released before the subscriptions are
  // dropped.
  if (receivers_ <= handed_) return false;
  ++handed_;
  lock.unlock();
  cv_.notify_all();
  return true;
}

}  // namespace uvivi
