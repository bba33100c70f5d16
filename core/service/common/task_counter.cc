#include "core/service/common/task_counter.h"

namespace uvivi {

void TaskCounter::add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void TaskCounter::done() {
  // Notified under the lock: a waiter may destroy the counter once it returns.
  std::lock_guard lock(mu_);
  if (--count_ == 0) zero_.notify_all();
}

void TaskCounter::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool TaskCounter::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

int64_t TaskCounter::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace uvivi
