// A one-shot broadcast: firing it wakes every waiter at once and it stays
// fired. It can be tested without waiting, waited on together with a timer
// (the first of the two decides), and watched by waits on other condition
// variables through fire callbacks. All members may be called from any
// thread; waits wake the moment the signal fires.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace uvivi {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires the signal; later calls do nothing.
  void fire();
  // The stop test: true once fired. Never blocks.
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  // Waits until the signal fires or `timeout` passes; true when it fired.
  bool waitFor(std::chrono::nanoseconds timeout);
  void wait();

  // Runs `action` only while the signal has not fired, as one step with
  // respect to fire(): once fire() has returned, no action runs any more.
  // Returns whether it ran. `action` must not fire this signal.
  bool runUnlessFired(const std::function<void()>& action);

  // Calls `callback` when the signal fires (at once when it has already
  // fired) until the subscription is dropped. Dropping it waits for a
  // callback under way. The callback must be short and must not touch this
  // signal; a thread holding a lock that the callback takes must not drop a
  // subscription.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(StopSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    StopSignal* signal_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription onFire(std::function<void()> callback);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> fired_{false};
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

// Clamps a wait so that adding it to a clock reading cannot overflow.
std::chrono::nanoseconds boundedWait(std::chrono::nanoseconds d);

}  // namespace uvivi
