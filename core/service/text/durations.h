// Duration arithmetic in signed 64-bit nanoseconds that saturates instead of
// overflowing.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace uvivi {

// A double count of nanoseconds truncated toward zero, saturated to int64.
inline int64_t saturatingNanoseconds(double ns) {
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (std::isnan(ns)) return 0;
  if (ns >= kMax) return std::numeric_limits<int64_t>::max();
  if (ns <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(ns));
}

// `ns` converted to double, divided by `divisor`, truncated and saturated.
inline int64_t scaleDuration(int64_t ns, double divisor) {
  return saturatingNanoseconds(static_cast<double>(ns) / divisor);
}

inline std::chrono::nanoseconds scaleDuration(std::chrono::nanoseconds d, double divisor) {
  return std::chrono::nanoseconds(scaleDuration(static_cast<int64_t>(d.count()), divisor));
}

}  // namespace uvivi
