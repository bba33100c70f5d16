#include "core/service/common/task_counter.h"

namespace uvivi {

void TaskCounter::add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void TaskCounter::done() {
  bool reachedZero;
  {
    std::lock_guard lock(mu_);
    reachedZero = --count_ == 0;
  }
  if (reachedZero) zero_.notify_all();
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
