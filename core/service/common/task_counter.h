// Counts tasks launched and not yet ended; waiters wake when it reaches zero.
// Thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace uvivi {

class TaskCounter {
 public:
  void add(int64_t n = 1);
  void done();
  void wait();
  bool waitFor(std::chrono::milliseconds timeout);
  int64_t count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace uvivi
