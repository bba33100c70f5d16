#include "core/service/common/task_group.h"

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace uvivi {

// The count goes down in a destructor of the wrapper's frame: the completion
// handler of co_spawn is not called for a coroutine destroyed unfinished (an
// exception that escaped a handler it waited on, or the end of its loop).
// The body's frame, and everything it holds (a run's client among it), is
// gone before the task counts as ended.
Task<void> TaskGroup::counted(Task<void> body, TaskCounter& counter) {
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

void TaskGroup::spawn(Task<void> body) {
  counter_.add();
  asio::co_spawn(executor_, counted(std::move(body), counter_), [this](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_.logf("{}: {}", exceptionLine_, e.what());
    } catch (...) {
      log_.log(exceptionLine_);
    }
  });
}

}  // namespace uvivi
