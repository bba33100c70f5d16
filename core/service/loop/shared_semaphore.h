// A counting semaphore shared by the coroutines of every loop. Taking a
// place waits, in arrival order whatever the taker's loop, while all are
// taken, until a release hands one over or, when the taker gives one, a
// stop signal fires. The number of places in use can be read from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/waiter.h"

namespace uvivi {

class SharedSemaphore {
 public:
  explicit SharedSemaphore(int64_t places) : places_(places) {}
  SharedSemaphore(const SharedSemaphore&) = delete;
  SharedSemaphore& operator=(const SharedSemaphore&) = delete;

  // From a coroutine of any loop: true once a place is taken; false when
  // `stop` (a signal of the taker's loop) fired first, and no place is
  // taken then.
  Task<bool> acquire(StopSignal* stop = nullptr) EXCLUDES(mu_);
  // From any thread. A waiter on another loop is woken there.
  void release() EXCLUDES(mu_);
  int64_t inUse() const { return inUse_.load(std::memory_order_acquire); }
  // The takers waiting for a place, from any thread.
  size_t waiting() const EXCLUDES(mu_);
  int64_t capacity() const EXCLUDES(mu_);
  // Before any place is taken.
  void setCapacity(int64_t places) EXCLUDES(mu_);

 private:
  // A taker in the queue, on its coroutine's frame.
  struct Taker {
    explicit Taker(const asio::any_io_executor& executor) : waiter(executor) {}
    Waiter waiter;
    bool wakeRan = false;  // a release handed it a place and its wake has run (on the taker's loop)
  };
  struct Waiting {
    Taker* taker;
    Executor executor;  // of the taker's loop
  };
  // Takes `taker` off the queue if it is still in it; true when it was.
  bool leave(Taker* taker) EXCLUDES(mu_);

  mutable Mutex mu_;
  int64_t places_ GUARDED_BY(mu_);
  std::atomic<int64_t> inUse_{0};  // changed only under mu_
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
};

}  // namespace uvivi
