// The event loop's waits: stop signal, start signal, task counter, run
// lock; and the random source.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/loop/async_mutex.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/random.h"
#include "core/service/loop/start_signal.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/task_counter.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

class LoopTest : public ::testing::Test {
 protected:
  // Starts `task` on the loop; its future tells when it ended.
  template <typename T>
  std::future<T> spawn(Task<T> task) {
    return asio::co_spawn(loop_.executor(), std::move(task), asio::use_future);
  }
  EventLoop loop_;
};

using StopSignalTest = LoopTest;
using StartSignalTest = LoopTest;
using TaskCounterTest = LoopTest;
using AsyncMutexTest = LoopTest;

TEST_F(StopSignalTest, FiringEndsASleepAtOnceAndStays) {
  auto stop = std::make_shared<StopSignal>(loop_.executor());
  EXPECT_FALSE(stop->fired());
  EXPECT_FALSE(loop_.run(stop->sleepFor(1ms)));
  const auto t0 = std::chrono::steady_clock::now();
  auto sleeper = spawn(stop->sleepFor(60s));
  std::this_thread::sleep_for(20ms);
  stop->fire();  // from another thread than the loop's
  ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(stop->fired());
  EXPECT_TRUE(loop_.run(stop->sleepFor(0ns)));
  stop->fire();  // a second fire changes nothing
  EXPECT_TRUE(stop->fired());
}

TEST_F(StopSignalTest, OneFireWakesManySleepersAndAWait) {
  auto stop = std::make_shared<StopSignal>(loop_.executor());
  std::vector<std::future<bool>> sleepers;
  for (int i = 0; i < 1000; ++i) sleepers.push_back(spawn(stop->sleepFor(1h)));
  auto waiter = spawn(stop->wait());
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  loop_.call([&] { stop->fire(); });  // from the loop itself
  for (auto& s : sleepers) {
    ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(s.get());
  }
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST_F(StopSignalTest, RunUnlessFired) {
  auto stop = std::make_shared<StopSignal>(loop_.executor());
  int runs = 0;
  EXPECT_TRUE(loop_.call([&] { return stop->runUnlessFired([&] { ++runs; }); }));
  stop->fire();
  EXPECT_FALSE(loop_.call([&] { return stop->runUnlessFired([&] { ++runs; }); }));
  EXPECT_EQ(runs, 1);
}

Task<int> receiveUntilStopped(StartSignal& start, StopSignal& stop) {
  int received = 0;
  while (true) {
    const bool raised = co_await start.receive(stop);
    if (!raised) break;
    ++received;
  }
  co_return received;
}

TEST_F(StartSignalTest, RaiseIsHandedToExactlyOneReceiver) {
  StartSignal start(loop_.executor());
  auto stop = std::make_shared<StopSignal>(loop_.executor());
  auto receiver = spawn(receiveUntilStopped(start, *stop));
  EXPECT_TRUE(loop_.run(start.raise({stop.get()})));
  EXPECT_TRUE(loop_.run(start.raise({stop.get()})));
  stop->fire();
  ASSERT_EQ(receiver.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 2);
}

TEST_F(StartSignalTest, RaiserWaitsForAReceiverAndEndsAtItsStop) {
  StartSignal start(loop_.executor());
  auto runStop = std::make_shared<StopSignal>(loop_.executor());
  auto launcherEnded = std::make_shared<StopSignal>(loop_.executor());
  auto receiverStop = std::make_shared<StopSignal>(loop_.executor());
  auto raiser = spawn(start.raise({runStop.get(), launcherEnded.get()}));
  EXPECT_EQ(raiser.wait_for(50ms), std::future_status::timeout);  // nobody receives
  launcherEnded->fire();
  ASSERT_EQ(raiser.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(raiser.get());
  // The raise was not handed over: a receiver now waits until its stop.
  auto receiver = spawn(start.receive(*receiverStop));
  EXPECT_EQ(receiver.wait_for(50ms), std::future_status::timeout);
  receiverStop->fire();
  ASSERT_EQ(receiver.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(receiver.get());
}

TEST_F(TaskCounterTest, WaitersOnAndOffTheLoopWakeAtZero) {
  TaskCounter counter(loop_.executor());
  EXPECT_TRUE(counter.waitFor(1ms));
  counter.add(2);
  EXPECT_FALSE(counter.waitFor(10ms));
  auto onLoop = spawn(counter.wait());
  EXPECT_EQ(onLoop.wait_for(20ms), std::future_status::timeout);
  std::thread([&] {
    counter.done();
    counter.done();
  }).join();
  EXPECT_TRUE(counter.waitFor(1s));
  EXPECT_EQ(onLoop.wait_for(5s), std::future_status::ready);
}

Task<void> holdFor(AsyncMutex& mutex, std::vector<int>& order, int id, std::chrono::milliseconds hold) {
  auto lock = co_await mutex.lock();
  order.push_back(id);
  const auto executor = co_await asio::this_coro::executor;
  Waiter pause(executor);
  co_await pause.waitFor(hold);
  order.push_back(-id);
}

TEST_F(AsyncMutexTest, HoldersTakeTurnsAcrossWaitsInArrivalOrder) {
  AsyncMutex mutex(loop_.executor());
  std::vector<int> order;
  auto a = spawn(holdFor(mutex, order, 1, 50ms));
  auto b = spawn(holdFor(mutex, order, 2, 1ms));
  auto c = spawn(holdFor(mutex, order, 3, 1ms));
  for (auto* f : {&a, &b, &c}) ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
  EXPECT_FALSE(mutex.locked());
}

TEST(RandomSourceTest, DrawsStayInRangeAndCoverIt) {
  RandomSource random(42);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t n = random.intn(5);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 5);
    seen.insert(n);
    const double u = random.float64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace uvivi
