#include "core/service/state/speed.h"

#include <boost/asio/post.hpp>

#include "core/service/common/durations.h"

namespace uvivi {

double SpeedControl::multiplier() const {
  ReaderLock lock(mu_);
  return multiplier_;
}

void SpeedControl::set(double multiplier) {
  {
    WriterLock lock(mu_);
    multiplier_ = multiplier;
  }
  asio::post(loop_, [this] { changed_.wakeAll(Waiter::Reason::kSignalled); });
}

Task<bool> sleepAtSpeed(SpeedControl& speed, StopSignal& stop, Waiter& waiter, std::chrono::nanoseconds base) {
  double left = 1.0;  // the fraction of the pause still to sleep
  while (true) {
    if (stop.fired()) co_return true;
    // Watching before reading: a change after the reading wakes the pause.
    WaiterSet::Member watching(speed.changed(), waiter);
    const auto part = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(base.count()) * left));
    const auto wait = scaleDuration(part, speed.multiplier());
    const auto began = std::chrono::steady_clock::now();
    if (co_await stop.sleepFor(waiter, wait)) co_return true;
    if (waiter.reason() != Waiter::Reason::kSignalled) co_return false;
    const auto slept = std::chrono::steady_clock::now() - began;
    if (wait.count() <= 0 || slept >= wait) co_return false;
    left *= 1.0 - static_cast<double>(slept.count()) / static_cast<double>(wait.count());
  }
}

}  // namespace uvivi
