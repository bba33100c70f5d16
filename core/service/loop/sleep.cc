/*
 * Suspends the calling coroutine on a timer of its own, for the given length clamped to between
 * zero and a hundred years.
 */
#include "core/service/loop/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/service/loop/stop_signal.h"

namespace uvivi {

Task<void> sleepFor(std::chrono::nanoseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(boundedWait(d));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace uvivi
