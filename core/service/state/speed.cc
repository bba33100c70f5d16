#include "core/service/state/speed.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "core/service/text/durations.h"

namespace uvivi {

double SpeedControl::multiplier() const {
  ReaderLock lock(mu_);
  return multiplier_;
}

size_t SpeedControl::addLoop(Executor loop) {
  loops_.push_back(std::make_unique<Loop>(std::move(loop)));
  return loops_.size() - 1;
}

void SpeedControl::set(double multiplier) {
  {
    WriterLock lock(mu_);
    multiplier_ = multiplier;
  }
  for (const auto& loop : loops_) {
    asio::post(loop->executor, [&changed = loop->changed] { changed.wakeAll(Waiter::Reason::kSignalled); });
  }
}

Task<bool> sleepAtSpeed(SpeedControl& speed, StopSignal& stop, Waiter& waiter, std::chrono::nanoseconds base,
                        size_t loop, LoopFigures* figures) {
  double left = 1.0;  // the fraction of the pause still to sleep
  while (true) {
    if (stop.fired()) co_return true;
    // Watching before reading: a change after the reading wakes the pause.
    WaiterSet::Member watching(speed.changed(loop), waiter);
    const auto part = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(base.count()) * left));
    const auto wait = boundedWait(scaleDuration(part, speed.multiplier()));
    // One clock reading per pause, as a plain sleep takes: what is left
    // after a change of speed comes from the deadline.
    const auto deadline = Waiter::Clock::now() + wait;
    if (co_await stop.sleepUntil(waiter, deadline)) co_return true;
    if (waiter.reason() != Waiter::Reason::kSignalled) {
      if (figures) figures->lag.observe(std::max(Waiter::Clock::duration::zero(), Waiter::Clock::now() - deadline));
      co_return false;
    }
    const auto remaining = deadline - Waiter::Clock::now();
    if (wait.count() <= 0 || remaining.count() <= 0) co_return false;
    left *= static_cast<double>(remaining.count()) / static_cast<double>(wait.count());
  }
}

}  // namespace uvivi
