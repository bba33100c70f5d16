// Starting and counting the service's tasks, and the loop that carries them.
#include "core/service/state/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace uvivi {
namespace {

using namespace std::chrono_literals;

TEST(TasksTest, ATaskThatThrowsIsLoggedAndStillCountsAsEnded) {
  ServiceState state(Logger::Mode::kCapture, fastTimings());
  for (const TaskKind kind : {TaskKind::kTruck, TaskKind::kRun, TaskKind::kPublish}) {
    state.loop.call([&] {
      startTask(state, kind, []() -> Task<void> {
        co_await sleepFor(1ms);
        throw std::runtime_error("boom");
      }());
    });
  }
  // A stop waits for these counters: a task that threw used to stay
  // counted for ever.
  EXPECT_TRUE(state.simulationWaitGroup.waitFor(5s));
  EXPECT_TRUE(state.runTasks.waitFor(5s));
  EXPECT_TRUE(state.publishTasks.waitFor(5s));
  EXPECT_TRUE(state.log.waitFor([n = 0](const std::string& line) mutable {
    return line == "任务异常结束: boom" && ++n == 3;
  }, 5s));
}

TEST(TasksTest, AnExceptionEscapingAHandlerLeavesTheLoopRunning) {
  asio::io_context context;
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
