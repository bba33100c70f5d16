/*
 * Pauses for coroutines: one follows the speed multiplier and gives way to a stop signal, the
 * other waits out a fixed time.
 */
#include "core/service/state/tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/service/common/durations.h"

namespace uvivi {

Task<bool> sleepAtSpeed(ServiceState& state, StopSignal& stop, Waiter& waiter, std::chrono::nanoseconds base) {
  double left = 1.0;  // the fraction of the pause still to sleep
  while (true) {
    if (stop.fired()) co_return true;
    // Watching before reading: a change after the reading wakes the pause.
    WaiterSet::Member watching(state.speedChanged, waiter);
    const auto part = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(base.count()) * left));
    const auto wait = scaleDuration(part, state.readSpeedMultiplier());
    const auto began = std::chrono::steady_clock::now();
    if (co_await stop.sleepFor(waiter, wait)) co_return true;
    if (waiter.reason() != Waiter::Reason::kSignalled) co_return false;
    const auto slept = std::chrono::steady_clock::now() - began;
    // A zero wait must not reach the division below, and an overslept one has nothing left.
    if (wait.count() <= 0 || slept >= wait) co_return false;
    // With a base of 10 s at multiplier 1, a change to 2 after 4 s leaves 0.6, so the next round
    // waits 10 · 0.6 / 2 = 3 s.
    left *= 1.0 - static_cast<double>(slept.count()) / static_cast<double>(wait.count());
  }
}

Task<void> sleepFor(std::chrono::nanoseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(boundedWait(d));
  // as_tuple returns the error code instead of throwing it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace uvivi
