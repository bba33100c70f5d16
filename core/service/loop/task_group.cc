#include "core/service/loop/task_group.h"

#include <exception>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace uvivi {

// The count goes down in a destructor of the wrapper's frame, so that a
// coroutine destroyed unfinished (an exception that escaped a handler it
// waited on, or the end of its loop) counts as ended too: co_spawn does not
// call its completion for those. The exception is logged here, while the
// task still counts, so that nobody who waits for the group can have let it
// go yet. The body's frame, and everything it holds (a run's client among
// it), is gone before the task counts as ended.
Task<void> TaskGroup::counted(Task<void> body) {
  struct Done {
    TaskCounter& counter;
    ~Done() { counter.done(); }
  } done{counter_};
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  try {
    Task<void> running = std::move(body);
    co_await std::move(running);
  } catch (const std::exception& e) {
    log_.logf(LogLevel::kError, {}, "{}: {}", exceptionLine_, e.what());
  } catch (...) {
    log_.log(LogLevel::kError, exceptionLine_);
  }
}

void TaskGroup::spawn(Task<void> body) {
  counter_.add();
  asio::co_spawn(executor_, counted(std::move(body)), asio::detached);
}

}  // namespace uvivi
