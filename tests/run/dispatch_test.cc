#include "core/service/run/dispatch.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/state/service_state.h"
#include "tests/support/fake_publisher.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : state_(Logger::Mode::kCapture, fastTimings()) {
    state_.timings.preDriveWait = 60s;  // trucks stay put until the stop
  }
  ~DispatchTest() override {
    run_.stop->fire();
    EXPECT_TRUE(state_.simulationWaitGroup.waitFor(20s));
    EXPECT_TRUE(state_.publishTasks.waitFor(5s));
  }
  LaunchOrder order(int64_t trucks, double frequency) {
    return LaunchOrder{route_, 10, trucks, "route2", frequency, "MO1", "C1"};
  }
  int64_t currentId() {
    MutexLock lock(state_.truckIDMutex);
    return state_.currentTruckID;
  }
  // Starts `task` on the loop; its future tells when it ended.
  std::future<void> spawn(Task<void> task) {
    return asio::co_spawn(state_.loop.executor(), std::move(task), asio::use_future);
  }
  StopSignalPtr newStop() { return std::make_shared<StopSignal>(state_.loop.executor()); }
  void takeSlots(int n) {
    for (int i = 0; i < n; ++i) state_.loop.run(state_.concurrentSemaphore.acquire());
  }
  void freeSlots(int n) {
    state_.loop.call([&] {
      for (int i = 0; i < n; ++i) state_.concurrentSemaphore.release();
    });
  }
  ServiceState state_;
  RunHandles run_{newStop(), newStop(), std::make_shared<testing::FakePublisher>()};
  std::shared_ptr<const RouteList> route_ = std::make_shared<const RouteList>(RouteList{{1, 1, 0}, {2, 2, 0}});
};

TEST_F(DispatchTest, TrucksStartOneIntervalApartAndTheLastNeedsNoPause) {
  const auto t0 = std::chrono::steady_clock::now();
  state_.loop.run(startRoute(state_, run_, order(1, 100)));  // 10 s interval, never waited
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  const auto t1 = std::chrono::steady_clock::now();
  state_.loop.run(startRoute(state_, run_, order(3, 1)));  // 100 ms apart with the test's minute
  const auto took = std::chrono::steady_clock::now() - t1;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(currentId(), 4);
  EXPECT_EQ(state_.simulationWaitGroup.count(), 4);
}

TEST_F(DispatchTest, MultiplierIsReadBeforeEveryPause) {
  {
    WriterLock lock(state_.speedMultiplierMutex);
    state_.speedMultiplier = 4;  // 0.5 minutes become 12.5 ms
  }
  const auto t0 = std::chrono::steady_clock::now();
  state_.loop.run(startRoute(state_, run_, order(3, 0.5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(DispatchTest, FiredStopMakesNoTruckAndStopDuringAPauseReturnsAtOnce) {
  auto stopped = RunHandles{newStop(), run_.route1LauncherEnded, run_.mqttClient};
  stopped.stop->fire();
  state_.loop.run(startRoute(state_, stopped, order(5, 1)));
  EXPECT_EQ(currentId(), 0);
  auto launching = spawn(startRoute(state_, run_, order(5, 1000)));
  ASSERT_TRUE(state_.log.waitForLine("卡车 1 订单号: MO1", 5s));
  run_.stop->fire();
  EXPECT_EQ(launching.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(currentId(), 1);
}

TEST_F(DispatchTest, Route1BatchIsCutToTheFreeSlots) {
  takeSlots(114);
  auto launcher = spawn(runRoute1Launcher(state_, run_, Route1Request{10, 0.5, 10, "MO1", "C1"}, route_));
  ASSERT_TRUE(state_.loop.run(state_.route1StartChan.raise({run_.stop.get()})));
  ASSERT_TRUE(state_.log.waitForLine("开始G7干线路线(氢车)，共发车 4 辆车，每 0.50 分钟发一辆车", 5s));
  const auto lines = state_.log.lines();
  EXPECT_EQ(lines[0], "检测到 route2 路线有车第二次到达目标点，开始发车G7干线路线(氢车)");
  EXPECT_EQ(lines[1], "限制G7干线发车数量为 4 辆车，因达到最大并发限制");
  {
    MutexLock lock(state_.totalVehiclesMutex);
    EXPECT_EQ(state_.totalVehiclesStartedRoute1, 4);
  }
  run_.stop->fire();
  EXPECT_EQ(launcher.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run_.route1LauncherEnded->fired());
  ASSERT_TRUE(state_.simulationWaitGroup.waitFor(20s));
  freeSlots(114);
}

TEST_F(DispatchTest, Route1LauncherEndsAtAFleetLimit) {
  {
    MutexLock lock(state_.totalVehiclesMutex);
    state_.totalVehiclesStartedRoute2 = 118;
  }
  auto launcher = spawn(runRoute1Launcher(state_, run_, Route1Request{10, 0.5, 10, "MO1", "C1"}, route_));
  ASSERT_TRUE(state_.loop.run(state_.route1StartChan.raise({run_.stop.get()})));
  EXPECT_EQ(launcher.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(state_.log.countLines("无法发车G7干线(氢车)，已达最大车辆总数限制"), 1u);
  EXPECT_TRUE(run_.route1LauncherEnded->fired());
  // A later raise finds no launcher and ends with its launcher-ended signal.
  EXPECT_FALSE(state_.loop.run(state_.route1StartChan.raise({run_.stop.get(), run_.route1LauncherEnded.get()})));
  {
    MutexLock lock(state_.totalVehiclesMutex);
    EXPECT_EQ(state_.totalVehiclesStartedRoute1, 0);
    state_.totalVehiclesStartedRoute2 = 0;
  }
  takeSlots(118);
  auto full = RunHandles{newStop(), newStop(), run_.mqttClient};
  auto second = spawn(runRoute1Launcher(state_, full, Route1Request{10, 0.5, 10, "MO1", "C1"}, route_));
  ASSERT_TRUE(state_.loop.run(state_.route1StartChan.raise({full.stop.get()})));
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(state_.log.countLines("限制G7干线发车数量为 0 辆车，因达到最大并发限制"), 1u);
  EXPECT_EQ(state_.log.countLines("无法发车G7干线(氢车)，已达最大并发限制"), 1u);
  freeSlots(118);
}

}  // namespace
}  // namespace uvivi
