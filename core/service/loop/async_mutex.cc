#include "core/service/loop/async_mutex.h"

namespace uvivi {

Task<AsyncMutex::Lock> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Lock(this);
  }
  Waiter me(executor_);
  WaiterQueue::Member queued(waiting_, me);
  co_await me.wait();  // unlock() handed the lock over: it stays locked
  co_return Lock(this);
}

void AsyncMutex::unlock() {
  if (Waiter* next = waiting_.pop()) {
    next->wake();
    return;
  }
  locked_ = false;
}

}  // namespace uvivi
