#include "core/service/state/tasks.h"

#include <exception>

#include "core/service/common/durations.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace uvivi {
namespace {

TaskCounter& counterOf(ServiceState& state, TaskKind kind) {
  switch (kind) {
    case TaskKind::kTruck: return state.simulationWaitGroup;
    case TaskKind::kRun: return state.runTasks;
    case TaskKind::kPublish: return state.publishTasks;
  }
  return state.runTasks;
}

// A task begins after its starter's current step (as a thread would): a
// start request is answered before the trucks it launched log anything.
// The body's frame, and everything it holds (a run's client among it), is
// gone before the task counts as ended; it counts as ended however the body
// ends, by an exception too, so that a stop never waits for it in vain.
Task<void> counted(Task<void> body, TaskCounter& counter) {
  struct Done {
    TaskCounter& counter;
    ~Done() { counter.done(); }
  } done{counter};
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  {
    Task<void> running = std::move(body);
    co_await std::move(running);
  }
}

}  // namespace

void startTask(ServiceState& state, TaskKind kind, Task<void> body) {
  TaskCounter& counter = counterOf(state, kind);
  counter.add();
  asio::co_spawn(state.loop.executor(), counted(std::move(body), counter), [&state](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      state.log.logf("任务异常结束: {}", e.what());
    } catch (...) {
      state.log.log("任务异常结束");
    }
  });
}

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
    if (wait.count() <= 0 || slept >= wait) co_return false;
    left *= 1.0 - static_cast<double>(slept.count()) / static_cast<double>(wait.count());
  }
}

Task<void> sleepFor(std::chrono::nanoseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(boundedWait(d));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace uvivi
