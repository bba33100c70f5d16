// The event loop's waits: waiters, stop signal, start signal, task counter,
// run lock; and the random source.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/loop/async_mutex.h"
#include "core/service/loop/deadline_queues.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/random.h"
#include "core/service/loop/start_signal.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/task_counter.h"
#include "core/service/loop/waiter.h"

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

using WaiterTest = LoopTest;
using Clock = std::chrono::steady_clock;

// A wait until `deadline`: when it ended, and whether it was woken.
struct Ended {
  int id = 0;
  Clock::time_point at;
  bool woken = false;
};

Task<void> waitAndNote(Waiter& waiter, int id, Clock::time_point deadline, std::vector<Ended>& ended) {
  const bool woken = co_await waiter.waitUntil(deadline);
  ended.push_back(Ended{id, Clock::now(), woken});
}

// Which deadlines the loop's queues take: each in order within its pause
// length, and a few lengths at once.
TEST(DeadlineQueuesTest, ADeadlineIsTakenWhenItComesLastAmongThoseOfItsLength) {
  asio::io_context io;
  auto& queues = asio::use_service<DeadlineQueues>(io);
  const auto executor = asio::any_io_executor(io.get_executor());
  // A wait as a waiter keeps it: its timer and its place in the queues,
  // given up as it goes.
  struct Wait {
    explicit Wait(const asio::any_io_executor& executor) : timer(executor) {}
    ~Wait() {
      if (place) place->timer = nullptr;
    }
    asio::steady_timer timer;
    DeadlineQueues::Entry* place = nullptr;
  };
  std::vector<std::unique_ptr<Wait>> waits;
  // Every length is measured from the same instant, however slowly the
  // test runs.
  const auto now = Clock::now();
  const auto add = [&](Clock::time_point deadline) {
    waits.push_back(std::make_unique<Wait>(executor));
    Wait& wait = *waits.back();
    const bool taken = queues.add(wait.timer, wait.place, deadline, executor, now);
    EXPECT_EQ(wait.place != nullptr, taken);
    return taken;
  };
  EXPECT_TRUE(add(now + 500ms));
  EXPECT_TRUE(add(now + 500ms + 10us));   // later, of the same length
  EXPECT_TRUE(add(now + 500ms + 10us));   // as late
  EXPECT_FALSE(add(now + 500ms + 5us));   // earlier than the latest of its length
  EXPECT_FALSE(add(now - 1ms));           // already past
  for (size_t length = 1; length < DeadlineQueues::kQueues; ++length) {
    EXPECT_TRUE(add(now + 500ms + length * 100ms)) << length;
  }
  EXPECT_FALSE(add(now + 10s));  // every queue holds a length of its own
  EXPECT_TRUE(add(now + 500ms + 20us));
}

// Deadlines crowded behind the front of their queue (a large fleet's
// pauses) end together, in one turn a little after the front's: the
// crowded lateness, 2 us per millisecond of the pause, is 200 us for these
// 100 ms pauses; alone, the front would end 20 us after its deadline.
TEST(DeadlineQueuesTest, CrowdedDeadlinesEndTogetherAfterTheFrontsCrowdedLateness) {
  asio::io_context io;
  auto& queues = asio::use_service<DeadlineQueues>(io);
  const auto executor = asio::any_io_executor(io.get_executor());
  const auto now = Clock::now();
  const auto front = now + 100ms;
  struct Wait {
    explicit Wait(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    DeadlineQueues::Entry* place = nullptr;
    Clock::time_point ended;
  };
  std::vector<std::unique_ptr<Wait>> waits;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(std::make_unique<Wait>(executor));
    Wait& wait = *waits.back();
    ASSERT_TRUE(queues.add(wait.timer, wait.place, front + i * 20us, executor, now));
    wait.timer.expires_at(Clock::time_point::max());
    wait.timer.async_wait([&wait](const boost::system::error_code&) { wait.ended = Clock::now(); });
  }
  io.run_for(5s);
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(waits[i]->place, nullptr);
    EXPECT_GE(waits[i]->ended, front + 200us);
  }
}

// Waits of one length taken one after the other, as a fleet's pauses,
// waits that do not come in order among them, and more lengths than the
// loop keeps queues for: each ends at its own deadline, never before.
TEST_F(WaiterTest, WaitsEndAtTheirDeadlinesWhateverTheirLengthsAndOrder) {
  const auto start = Clock::now() + 20ms;
  std::vector<Clock::time_point> deadlines;
  for (int i = 0; i < 200; ++i) deadlines.push_back(start + 40ms + i * 10us);  // a few lengths, in order
  deadlines.push_back(start + 40ms + 50us);  // earlier than the latest of that length
  deadlines.push_back(start + 40ms + 300us);
  for (int i = 0; i < 12; ++i) deadlines.push_back(start + 50ms + i * 7ms);  // more lengths than queues
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<Ended> ended;
  std::vector<std::future<void>> done;
  loop_.call([&] {
    for (size_t i = 0; i < deadlines.size(); ++i) {
      waiters.push_back(std::make_unique<Waiter>(loop_.executor()));
      done.push_back(spawn(waitAndNote(*waiters.back(), static_cast<int>(i), deadlines[i], ended)));
    }
  });
  for (auto& d : done) ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(ended.size(), deadlines.size());
  for (const Ended& e : ended) {
    SCOPED_TRACE(e.id);
    EXPECT_FALSE(e.woken);
    EXPECT_GE(e.at, deadlines[static_cast<size_t>(e.id)]);
  }
}

// A waiter woken before its deadline ends at once; waiting again, it ends at
// the new deadline, not at the old one; the waits queued behind it keep
// theirs. A waiter that goes before its deadline takes nothing with it.
TEST_F(WaiterTest, AWakeEndsAWaitAtOnceAndItsOldDeadlineEndsNothingLater) {
  const auto now = Clock::now();
  Waiter first(loop_.executor());
  Waiter behind(loop_.executor());
  std::vector<Ended> ended;
  auto gone = std::make_unique<Waiter>(loop_.executor());
  auto firstWait = spawn(waitAndNote(first, 1, now + 60ms, ended));
  auto behindWait = spawn(waitAndNote(behind, 2, now + 60ms + 1us, ended));
  auto goneWait = spawn(waitAndNote(*gone, 3, now + 60ms + 2us, ended));
  // Woken, and gone well before its old deadline.
  loop_.call([&] { gone->wake(); });
  ASSERT_EQ(goneWait.wait_for(5s), std::future_status::ready);
  loop_.call([&] { gone.reset(); });
  std::this_thread::sleep_for(10ms);
  loop_.call([&] { first.wake(); });
  ASSERT_EQ(firstWait.wait_for(5s), std::future_status::ready);
  firstWait.get();
  loop_.call([&] { first.reset(); });
  firstWait = spawn(waitAndNote(first, 4, now + 200ms, ended));
  ASSERT_EQ(behindWait.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(firstWait.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended[0].id, 3);
  EXPECT_TRUE(ended[0].woken);
  EXPECT_EQ(ended[1].id, 1);
  EXPECT_TRUE(ended[1].woken);
  EXPECT_LT(ended[1].at, now + 60ms);
  EXPECT_EQ(ended[2].id, 2);
  EXPECT_FALSE(ended[2].woken);
  EXPECT_GE(ended[2].at, now + 60ms + 1us);
  EXPECT_EQ(ended[3].id, 4);
  EXPECT_FALSE(ended[3].woken);
  EXPECT_GE(ended[3].at, now + 200ms);
}

Task<void> waitAnHour(std::atomic<int>& ended) {
  const auto executor = co_await asio::this_coro::executor;
  Waiter waiter(executor);
  co_await waiter.waitFor(1h);
  ++ended;
}

// Waits still queued when the loop ends go with their coroutines, which the
// loop destroys as it ends, after its queues of deadlines.
TEST(WaiterAtTheEndTest, WaitsStillQueuedWhenTheLoopEndsGoWithIt) {
  std::atomic<int> ended{0};
  {
    EventLoop loop;
    loop.call([&] {
      for (int i = 0; i < 3; ++i) asio::co_spawn(loop.executor(), waitAnHour(ended), asio::detached);
    });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended.load(), 0);
}

TEST(RandomSourceTest, DrawsStayInRangeAndCoverIt) {
  RandomSource random(42);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t n = random.below(5);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 5);
    seen.insert(n);
    const double u = random.unitInterval();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace uvivi
