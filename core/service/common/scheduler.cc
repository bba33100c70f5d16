/*
 * Worker threads share one queue ordered by due time, then by order of submission. runAfter adds
 * to it and wakes a worker, which sleeps until the earliest item is due and runs it with mu_
 * released.
 */
#include "core/service/common/scheduler.h"

#include "core/service/common/stop_signal.h"

namespace uvivi {

Scheduler::Scheduler(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Scheduler::~Scheduler() {
  std::priority_queue<Item, std::vector<Item>, Later> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    std::swap(dropped, queue_);
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
  // `dropped` releases what its tasks held only now, outside the lock.
}

void Scheduler::runAfter(std::chrono::nanoseconds delay, std::function<void()> task) {
  const auto due = std::chrono::steady_clock::now() + boundedWait(delay);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push(Item{due, seq_++, std::move(task)});
  }
  changed_.notify_one();
}

size_t Scheduler::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void Scheduler::work() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due = queue_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    // top() is const, but Later reads only due and seq, so emptying the task leaves the heap order
    // intact for pop().
    auto task = std::move(const_cast<Item&>(queue_.top()).task);
    queue_.pop();
    ++running_;
    lock.unlock();
    task();
    // Frees the task's captures while unlocked, since their destructors may call runAfter and need
    // mu_.
    task = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace uvivi
