// Starting and counting concurrent work, and the loop that carries it.
#include "core/service/loop/task_group.h"
#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace uvivi {
namespace {

using namespace std::chrono_literals;

// Suspends the awaiting task at least once, so that what follows it runs from a timer's completion
// and not inside the spawn.
Task<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// One task returns, one throws a std::exception and one throws an int. The first logs nothing, the
// second logs the group's label with the exception's text, and the third logs the label alone,
// since an int has no text to add.
TEST(TaskGroupTest, ATaskCountsAsEndedHoweverItEnds) {
  EventLoop loop;
  testing::CapturedLog captured;
  Logger log(captured);
  TaskGroup group(loop.executor(), log, "任务异常结束");
  loop.call([&] {
    // The lambdas capture nothing: each closure is a temporary that is gone after this statement,
    // while the coroutine it made goes on.
    group.spawn([]() -> Task<void> { co_await pause(); }());
    group.spawn([]() -> Task<void> {
      co_await pause();
      throw std::runtime_error("boom");
    }());
    group.spawn([]() -> Task<void> {
      co_await pause();
      throw 7;
    }());
    // Counted from the spawn on, before the bodies began.
    EXPECT_EQ(group.count(), 3);
  });
  // A wait for the group (a stop waits for the trucks) used to wait for ever
  // for a task that threw.
  EXPECT_TRUE(group.waitFor(5s));
  EXPECT_EQ(group.count(), 0);
  EXPECT_EQ(captured.countLines("任务异常结束: boom"), 1u);
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"任务异常结束: boom", "任务异常结束"}));
}

TEST(TaskGroupTest, ATaskDestroyedUnfinishedWithItsLoopCountsAsEnded) {
  testing::CapturedLog captured;
  Logger log(captured);
  auto loop = std::make_unique<EventLoop>();
  TaskGroup group(loop->executor(), log, "任务异常结束");
  loop->call([&] {
    group.spawn([]() -> Task<void> {
      // An hour cannot pass within the test, so only the loop's shutdown can end this task.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    }());
  });
  EXPECT_EQ(group.count(), 1);
  // Shutting down by hand destroys the waiting coroutine while the group still exists, so its
  // count can be read afterwards. Such an end is no exception and logs nothing.
  loop->shutdown();
  EXPECT_EQ(group.count(), 0);
  EXPECT_TRUE(captured.lines().empty());
}

TEST(EventLoopTest, AnExceptionEscapingAHandlerLeavesTheLoopRunning) {
  asio::io_context context;
  // Keeps the context from running out of work until the second handler resets it, after which the
  // loop thread can be joined.
  auto work = asio::make_work_guard(context);
  std::vector<std::string> reported;
  std::atomic<bool> ranAfter{false};
  asio::post(context, [] { throw std::length_error("field value too large"); });
  asio::post(context, [&] {
    ranAfter = true;
    work.reset();
  });
  std::thread loop([&] { runReportingExceptions(context, [&](std::string_view what) { reported.emplace_back(what); }); });
  loop.join();
  EXPECT_TRUE(ranAfter.load());
  EXPECT_EQ(reported, std::vector<std::string>{"field value too large"});
}

}  // namespace
}  // namespace uvivi
