// The longest wait the loop's timers take: every wait of the loop is
// clamped by it, so that adding it to a clock reading cannot overflow.
#pragma once

#include <chrono>

namespace uvivi {

// `d` within 0 and a hundred years.
inline std::chrono::nanoseconds boundedWait(std::chrono::nanoseconds d) {
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  if (d < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return d > kLongest ? std::chrono::duration_cast<std::chrono::nanoseconds>(kLongest) : d;
}

}  // namespace uvivi
