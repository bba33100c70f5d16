// A lock for coroutines of the event loop that may be held across waits
// (the run lock: a start holds it across its broker connect, a stop across
// its wait for the trucks). Waiters take it in arrival order. Loop only.
//
// What it guards is reached through functions that take the held Lock as
// an argument (`const AsyncMutex::Lock&`): a caller cannot forget the lock,
// and debug builds check that the Lock is of the right mutex.
#pragma once

#include <utility>

#include "core/service/loop/event_loop.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class AsyncMutex {
 public:
  explicit AsyncMutex(Executor executor) : executor_(std::move(executor)) {}

  // Holds the lock until it is released or destroyed.
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    // Whether this is a held lock of `mutex`.
    bool holds(const AsyncMutex& mutex) const { return mutex_ == &mutex; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  Task<Lock> lock();
  bool locked() const { return locked_; }

 private:
  void unlock();

  Executor executor_;
  bool locked_ = false;
  WaiterQueue waiting_;
};

}  // namespace uvivi
