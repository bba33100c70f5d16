// The service's event loop: one Asio io_context run by one thread of its
// own. Every truck, launcher, timer, publish task and the broker client run
// on it as coroutines (Task<T>) or handlers, so the number of threads does not
// grow with the fleet.
//
// Nothing that runs on the loop may block: no sleep, no contended lock, no
// wait for another thread. Threads outside the loop (HTTP requests, tests)
// hand it work with run() or call(), which wait for the result, or start a
// task on executor() that a task group counts. Work of the loop that must
// block goes to the loop's one helper thread with offload() or background().
#pragma once

#include <cassert>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace uvivi {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::io_context::executor_type;

// The check of a loop-only entry point, in debug builds: the caller runs on
// the thread of `executor`'s loop.
inline void assertOnLoop([[maybe_unused]] const Executor& executor) { assert(executor.running_in_this_thread()); }

// Runs `context` until it is stopped or runs out of work. An exception that
// escapes one of its handlers does not end the thread: `onException` gets
// its text and the loop goes on (the handler's own work, a coroutine that
// waited on it say, is dropped with it).
void runReportingExceptions(asio::io_context& context, const std::function<void(std::string_view)>& onException);

class EventLoop {
 public:
  // Starts the loop's thread, and its helper thread unless `helper` is
  // false (a loop that only carries trucks: nothing on it blocks or reads
  // files). An exception that escapes one of the loop's handlers goes to
  // `onException` when given, and the loop goes on; without one it ends the
  // process.
  explicit EventLoop(std::function<void(std::string_view)> onException = nullptr, bool helper = true);
  ~EventLoop() { shutdown(); }
  // Ends the thread; work still queued or suspended is destroyed unrun (its
  // coroutines' frames with it). The owner calls this while everything that
  // work refers to still exists. After it nothing may use the loop.
  void shutdown();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Executor executor() { return context_->get_executor(); }
  // The helper thread's, for work that may take long or block.
  asio::thread_pool::executor_type helperExecutor() { return helper_->get_executor(); }
  asio::io_context& context() { return *context_; }

  // Runs `task` on the loop and waits for its result. Not from the loop's
  // own thread.
  template <typename T>
  T run(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(*context_, std::move(task), asio::use_future).get();
    } else {
      return std::move(*asio::co_spawn(*context_, optionalOf(std::move(task)), asio::use_future).get());
    }
  }

  // Runs `fn` on the loop and waits for its result. Not from the loop's
  // own thread.
  template <typename Fn>
  auto call(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> job(std::move(fn));
    auto result = job.get_future();
    asio::post(*context_, [&job] { job(); });
    return result.get();
  }

  // Runs `fn`, which may block, on the loop's helper thread, without
  // waiting for it.
  template <typename Fn>
  void background(Fn fn) {
    asio::post(*helper_, std::move(fn));
  }

  // From a coroutine of the loop: runs `fn`, which may block (reading a
  // file), on the loop's one helper thread and resumes with its result on
  // the loop.
  template <typename Fn>
  auto offload(Fn fn) -> Task<decltype(fn())> {
    using R = decltype(fn());
    auto work = [fn = std::move(fn)]() mutable -> Task<std::optional<R>> {
      std::optional<R> result(fn());
      co_return result;
    };
    std::optional<R> result = co_await asio::co_spawn(*helper_, std::move(work), asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  // Results travel through futures, which need a default value.
  template <typename T>
  static Task<std::optional<T>> optionalOf(Task<T> task) {
    std::optional<T> result(co_await std::move(task));
    co_return result;
  }

  std::function<void(std::string_view)> onException_;
  std::optional<asio::thread_pool> helper_;  // none for a loop without a helper
  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace uvivi
