/*
 * Serves random draws from one engine under a lock, and derives separate seeds for numbered
 * streams without shared state.
 */
#include "core/service/common/random.h"

namespace uvivi {

void RandomSource::seed(uint64_t seed) {
  MutexLock lock(mu_);
  engine_.seed(seed);
}

int64_t RandomSource::below(int64_t n) {
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  MutexLock lock(mu_);
  return dist(engine_);
}

double RandomSource::unitInterval() {
  uint64_t bits;
  {
    MutexLock lock(mu_);
    bits = engine_();
  }
  // The top 53 bits fit a double exactly, so the largest result is (2^53 - 1) / 2^53 and rounding
  // never reaches 1.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

uint64_t RandomSource::bits() {
  MutexLock lock(mu_);
  return engine_();
}

uint64_t streamSeed(uint64_t seed, uint64_t stream) {
  // splitmix64 of the seed moved along by the stream.
  uint64_t z = seed + (stream + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace uvivi
