// A timer queue served by a small fixed number of threads: short tasks (the
// publish tasks of events and alarms) run here at their due time instead of
// on a thread each. Tasks must not block for long. Thread safe. Destruction
// drops the tasks not yet started and waits for the ones running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace uvivi {

class Scheduler {
 public:
  explicit Scheduler(int threads = 2);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void runAfter(std::chrono::nanoseconds delay, std::function<void()> task);
  void runSoon(std::function<void()> task) { runAfter(std::chrono::nanoseconds::zero(), std::move(task)); }
  // Tasks queued and not yet finished.
  size_t pending() const;

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> task;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  void work();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::priority_queue<Item, std::vector<Item>, Later> queue_;
  uint64_t seq_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace uvivi
