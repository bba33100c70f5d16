// Spaces out events to at most `perSecond` a second: each reservation gets
// the first free moment at or after the time it asks for. Thread safe: the
// trucks of every loop reserve from one pacer.
#pragma once

#include <algorithm>
#include <chrono>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"

namespace uvivi {

class RatePacer {
 public:
  explicit RatePacer(double perSecond)
      : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / std::max(perSecond, 1e-3)))) {}

  // The moment at which an event wanted at `earliest` may happen; the next
  // reservation comes one interval after it at the soonest.
  std::chrono::steady_clock::time_point reserve(std::chrono::steady_clock::time_point earliest) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto at = std::max(earliest, next_);
    next_ = at + interval_;
    return at;
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  Mutex mu_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mu_) = {};
};

}  // namespace uvivi
