// The process-wide pseudo-random source, seeded once at start-up. Safe to
// draw from many threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace uvivi {

class RandomSource {
 public:
  explicit RandomSource(uint64_t seed = 1) : engine_(seed) {}

  void seed(uint64_t seed);
  // A uniform integer in [0, n); n must be positive.
  int64_t intn(int64_t n);
  // A uniform double in [0, 1).
  double float64();

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

}  // namespace uvivi
