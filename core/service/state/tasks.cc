#include "core/service/state/tasks.h"

#include <exception>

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
// The task's frame, and everything it holds (a run's client among it), is
// gone before the task counts as ended.
Task<void> counted(Task<void> body, TaskCounter& counter) {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(body);
  counter.done();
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

Task<void> sleepFor(std::chrono::nanoseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(boundedWait(d));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace uvivi
