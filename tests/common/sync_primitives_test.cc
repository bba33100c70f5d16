// Stop signal, start signal, truck slots, task counter and random source.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "core/service/common/random.h"
#include "core/service/common/start_signal.h"
#include "core/service/common/stop_signal.h"
#include "core/service/common/task_counter.h"
#include "core/service/common/truck_slots.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalTest, FiringWakesTimedWaitAtOnceAndStays) {
  StopSignal stop;
  EXPECT_FALSE(stop.fired());
  EXPECT_FALSE(stop.waitFor(1ms));
  auto waiter = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    // The wait is far longer than the five seconds allowed below, so a short time proves that
    // fire() ended it and not the timeout.
    const bool fired = stop.waitFor(60s);
    return std::make_pair(fired, std::chrono::steady_clock::now() - t0);
  });
  // Gives the waiter time to block first. Should it come late, waitFor() finds the signal fired
  // and still returns true.
  std::this_thread::sleep_for(20ms);
  stop.fire();
  auto [fired, took] = waiter.get();
  EXPECT_TRUE(fired);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(stop.fired());
  // Even with no time to wait, a fired signal is reported as fired.
  EXPECT_TRUE(stop.waitFor(0ns));
  stop.fire();  // a second fire changes nothing
  EXPECT_TRUE(stop.fired());
}

TEST(StopSignalTest, RunUnlessFiredIsOneStepWithFire) {
  StopSignal stop;
  int runs = 0;
  EXPECT_TRUE(stop.runUnlessFired([&] { ++runs; }));
  stop.fire();
  // The return value tells whether the callable ran; after the fire it is refused, so runs stays
  // at 1.
  EXPECT_FALSE(stop.runUnlessFired([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(StopSignalTest, CallbacksRunOnFireUntilDropped) {
  StopSignal stop;
  int a = 0, b = 0;
  auto subA = stop.onFire([&] { ++a; });
  {
    // The subscription ends with this block, before the fire, which is why b is still 0
    // afterwards.
    auto subB = stop.onFire([&] { ++b; });
  }
  stop.fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  auto late = stop.onFire([&] { ++b; });  // already fired: runs at once
  EXPECT_EQ(b, 1);
}

TEST(StartSignalTest, RaiseIsHandedToExactlyOneReceiver) {
  StartSignal start;
  StopSignal stop;
  std::atomic<int> received{0};
  // Counts one for each raise received and ends when receive() returns false, which the stop
  // signal brings about.
  auto receiver = std::async(std::launch::async, [&] {
    while (start.receive(stop)) ++received;
  });
  // raise() returns true once a receiver has taken the signal, so both are handed over before stop
  // fires and the count must be exactly two.
  EXPECT_TRUE(start.raise({&stop}));
  EXPECT_TRUE(start.raise({&stop}));
  stop.fire();
  receiver.get();
  EXPECT_EQ(received.load(), 2);
}

TEST(StartSignalTest, RaiserWaitsForAReceiverAndEndsAtItsStop) {
  StartSignal start;
  StopSignal runStop, receiverStop;
  auto raiser = std::async(std::launch::async, [&] { return start.raise({&runStop}); });
  // With no receiver the raise must block; its own stop signal is what ends it, with false.
  EXPECT_EQ(raiser.wait_for(50ms), std::future_status::timeout);  // nobody receives
  runStop.fire();
  EXPECT_FALSE(raiser.get());
  // The raise was not handed over: a receiver now finds nothing.
  receiverStop.fire();
  // This stop has already fired, so receive() returns instead of waiting, and false shows that the
  // abandoned raise left nothing behind.
  EXPECT_FALSE(start.receive(receiverStop));
}

TEST(TruckSlotsTest, AcquireBlocksWhileAllTakenAndCountsInUse) {
  TruckSlots slots(2);
  slots.acquire();
  slots.acquire();
  EXPECT_EQ(slots.inUse(), 2);
  // A future from std::async joins its thread when destroyed, so the release below is also what
  // lets this test end.
  auto third = std::async(std::launch::async, [&] { slots.acquire(); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  slots.release();
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
  // The freed slot went straight to the third caller: 2 taken, 1 released, 1 acquired, again 2.
  EXPECT_EQ(slots.inUse(), 2);
}

TEST(TaskCounterTest, WaitReturnsAtZero) {
  TaskCounter counter;
  // A new counter stands at zero, so there is nothing to wait for.
  EXPECT_TRUE(counter.waitFor(1ms));
  counter.add(2);
  EXPECT_FALSE(counter.waitFor(10ms));
  // Both tasks end on another thread, bringing the count from 2 to 0 before the last wait begins.
  std::thread([&] { counter.done(); counter.done(); }).join();
  EXPECT_TRUE(counter.waitFor(1s));
}

TEST(RandomSourceTest, DrawsStayInRangeAndCoverIt) {
  RandomSource random(42);
  std::set<int64_t> seen;
  // With 2000 draws over five values, the chance that an even source misses one of them is
  // negligible.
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
