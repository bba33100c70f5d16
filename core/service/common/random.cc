#include "core/service/common/random.h"

namespace uvivi {

void RandomSource::seed(uint64_t seed) {
  MutexLock lock(mu_);
  engine_.seed(seed);
}

int64_t RandomSource::intn(int64_t n) {
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  MutexLock lock(mu_);
  return dist(engine_);
}

double RandomSource::float64() {
  uint64_t bits;
  {
    MutexLock lock(mu_);
    bits = engine_();
  }
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace uvivi
