// The truck slots: a semaphore shared by the loops, whose use any thread may read.
#include "core/service/state/truck_slots.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/loop/event_loop.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

class TruckSlotsTest : public ::testing::Test {
 protected:
  template <typename T>
  std::future<T> spawn(Task<T> task) {
    // Returns without waiting, so the test thread can watch a blocked acquire through its future.
    return asio::co_spawn(loop_.executor(), std::move(task), asio::use_future);
  }
  EventLoop loop_;
};

TEST_F(TruckSlotsTest, AcquireWaitsWhileAllTakenAndCountsInUse) {
  TruckSlots slots(2);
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

// A truck on another loop waits its turn and is woken there; a release from
// a thread of no loop counts as well.
TEST_F(TruckSlotsTest, AReleaseOnOneLoopWakesAWaiterOnAnother) {
  EventLoop other(nullptr, /*helper=*/false);
  TruckSlots slots(1);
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

}  // namespace
}  // namespace uvivi
