// The truck slots: a semaphore on the loop whose use any thread may read.
#include "core/service/state/truck_slots.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/loop/event_loop.h"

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
  TruckSlots slots(loop_.executor(), 2);
  loop_.run(slots.acquire());
  loop_.run(slots.acquire());
  EXPECT_EQ(slots.inUse(), 2);
  auto third = spawn(slots.acquire());
  auto fourth = spawn(slots.acquire());
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  // Releases run on the loop, as the acquires do.
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fourth.wait_for(20ms), std::future_status::timeout);  // in arrival order
  // The freed slot went straight to the third caller, so the count is 2 again.
  EXPECT_EQ(slots.inUse(), 2);
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(fourth.wait_for(5s), std::future_status::ready);
  // Four acquires succeeded in all, so two more releases are needed to bring the count to zero.
  loop_.call([&] { slots.release(); });
  loop_.call([&] { slots.release(); });
  EXPECT_EQ(slots.inUse(), 0);
}

}  // namespace
}  // namespace uvivi
