// A pseudo-random source: the process-wide one, seeded once at start-up,
// and one per truck, from which every draw of that truck's life comes in the
// truck's own order. Safe to draw from many threads at once.
#pragma once

#include <cstdint>
#include <random>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"

namespace uvivi {

class RandomSource {
 public:
  explicit RandomSource(uint64_t seed = 1) : engine_(seed) {}

  void seed(uint64_t seed) EXCLUDES(mu_);
  // A uniform integer in [0, n); n must be positive.
  int64_t below(int64_t n) EXCLUDES(mu_);
  // A uniform double in [0, 1).
  double unitInterval() EXCLUDES(mu_);
  // 64 uniform bits.
  uint64_t bits() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

// The seed of stream `stream` (a truck's id, say) of a seeded process:
// distinct, well-mixed seeds for neighbouring streams.
uint64_t streamSeed(uint64_t seed, uint64_t stream);

}  // namespace uvivi
