// A counting semaphore of truck slots whose number of slots in use can be
// read. Taking a slot blocks while all are taken. Thread safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace uvivi {

class TruckSlots {
 public:
  explicit TruckSlots(int64_t slots) : slots_(slots) {}

  void acquire();
  void release();
  int64_t inUse() const;
  int64_t capacity() const { return slots_; }

 private:
  const int64_t slots_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int64_t inUse_ = 0;
};

}  // namespace uvivi
