/*
 * Sets a flag once and tells everyone who waits for it. fire() stores it under mu_, wakes the
 * threads in wait and waitFor, then runs the callbacks that onFire registered. A Subscription
 * removes its callback under the same mutex, and runUnlessFired holds it across the action, so
 * both exclude a fire() under way.
 */
#include "core/service/common/stop_signal.h"

#include <utility>

namespace uvivi {

// The limit of 876000 hours is about 3.15e18 ns, while int64 holds about 9.22e18, which leaves
// room for the clock reading.
std::chrono::nanoseconds boundedWait(std::chrono::nanoseconds d) {
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  if (d < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return d > kLongest ? std::chrono::duration_cast<std::chrono::nanoseconds>(kLongest) : d;
}

void StopSignal::fire() {
  std::unique_lock lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return;
  fired_.store(true, std::memory_order_release);
  cv_.notify_all();
  // Callbacks run under the lock so that dropping a subscription waits for them.
  for (auto& [id, callback] : callbacks_) callback();
  callbacks_.clear();
}

bool StopSignal::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, boundedWait(timeout), [&] { return fired_.load(std::memory_order_relaxed); });
}

void StopSignal::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_.load(std::memory_order_relaxed); });
}

bool StopSignal::runUnlessFired(const std::function<void()>& action) {
  std::lock_guard lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  action();
  return true;
}

StopSignal::Subscription StopSignal::onFire(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) {
    // Unlocked first, so a late callback runs outside mu_; the empty subscription has nothing to
    // erase.
    lock.unlock();
    callback();
    return {};
  }
  const uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(callback));
  return {this, id};
}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void StopSignal::Subscription::reset() {
  if (!signal_) return;
  std::lock_guard lock(signal_->mu_);
  // After fire() has cleared the map this erases nothing.
  signal_->callbacks_.erase(id_);
  signal_ = nullptr;
}

}  // namespace uvivi
