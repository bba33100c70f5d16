// A semaphore shared by the loops, whose use any thread may read, and whose
// takers may give up at a stop.
#include "core/service/loop/shared_semaphore.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/loop/event_loop.h"
#include "core/service/loop/stop_signal.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

class SharedSemaphoreTest : public ::testing::Test {
 protected:
  template <typename T>
  std::future<T> spawn(Task<T> task) {
    return asio::co_spawn(loop_.executor(), std::move(task), asio::use_future);
  }
  EventLoop loop_;
};

TEST_F(SharedSemaphoreTest, AcquireWaitsWhileAllTakenAndCountsInUse) {
  SharedSemaphore slots(2);
  loop_.run(slots.acquire());
  loop_.run(slots.acquire());
  EXPECT_EQ(slots.inUse(), 2);
  auto third = spawn(slots.acquire());
  auto fourth = spawn(slots.acquire());
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fourth.wait_for(20ms), std::future_status::timeout);  // in arrival order
  EXPECT_EQ(slots.inUse(), 2);
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(fourth.wait_for(5s), std::future_status::ready);
  loop_.call([&] { slots.release(); });
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(slots.inUse(), 0);
}

// A taker on another loop waits its turn and is woken there; a release from
// a thread of no loop counts as well.
TEST_F(SharedSemaphoreTest, AReleaseOnOneLoopWakesAWaiterOnAnother) {
  EventLoop other(nullptr, /*helper=*/false);
  SharedSemaphore slots(1);
  loop_.run(slots.acquire());
  auto elsewhere = asio::co_spawn(other.executor(), slots.acquire(), asio::use_future);
  ASSERT_TRUE(testing::waitUntil([&] { return slots.waiting() == 1; }, 5s));
  auto here = spawn(slots.acquire());
  ASSERT_TRUE(testing::waitUntil([&] { return slots.waiting() == 2; }, 5s));
  EXPECT_EQ(elsewhere.wait_for(50ms), std::future_status::timeout);
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(elsewhere.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(here.wait_for(20ms), std::future_status::timeout);  // in arrival order, across loops
  EXPECT_EQ(slots.inUse(), 1);
  slots.release();  // from the test's thread: hands the slot to the waiter on loop_
  EXPECT_EQ(here.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slots.inUse(), 1);
  slots.release();
  EXPECT_EQ(slots.inUse(), 0);
}

// A stop ends a wait with no place taken; the place released later goes to
// the next taker, and the count stays true.
TEST_F(SharedSemaphoreTest, AStopEndsAWaitWithoutAPlaceAndTheNextTakerGetsTheRelease) {
  SharedSemaphore slots(1);
  auto stop = std::make_shared<StopSignal>(loop_.executor());
  EXPECT_TRUE(loop_.run(slots.acquire()));
  auto stopped = spawn(slots.acquire(stop.get()));
  auto next = spawn(slots.acquire());
  ASSERT_TRUE(testing::waitUntil([&] { return slots.waiting() == 2; }, 5s));
  stop->fire();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(slots.waiting(), 1u);
  loop_.call([&] { slots.release(); });
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(slots.inUse(), 1);
  // Already fired: no wait at all, and nothing taken.
  EXPECT_FALSE(loop_.run(slots.acquire(stop.get())));
  EXPECT_EQ(slots.waiting(), 0u);
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(slots.inUse(), 0);
}

// A stop and a release that come together: the place was handed over, so
// the taker has it, whether the release's wake ran on its loop at once or
// arrives after the stop's.
TEST_F(SharedSemaphoreTest, APlaceHandedOverAsTheStopFiresIsTakenNotLost) {
  for (const bool fromElsewhere : {false, true}) {
    SCOPED_TRACE(fromElsewhere ? "release posted from another thread" : "release on the taker's loop");
    SharedSemaphore slots(1);
    auto stop = std::make_shared<StopSignal>(loop_.executor());
    EXPECT_TRUE(loop_.run(slots.acquire()));
    auto taker = spawn(slots.acquire(stop.get()));
    ASSERT_TRUE(testing::waitUntil([&] { return slots.waiting() == 1; }, 5s));
    loop_.call([&] {
      // In one turn of the taker's loop: its resumption by the stop is queued
      // first, then the release's wake.
      stop->fire();
      if (fromElsewhere) {
        std::thread([&] { slots.release(); }).join();
      } else {
        slots.release();
      }
    });
    ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(taker.get());
    EXPECT_EQ(slots.inUse(), 1);
    EXPECT_EQ(slots.waiting(), 0u);
    loop_.call([&] { slots.release(); });
    EXPECT_EQ(slots.inUse(), 0);
  }
}

}  // namespace
}  // namespace uvivi
