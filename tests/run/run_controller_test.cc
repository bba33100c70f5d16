/*
 * Runs the run controller inside a full service against a test broker, temporary route files and
 * shortened timings, and judges it by the start's error text, the trucks granted, the truck slots
 * in use and the captured log. The test thread hands starts and stops to the service's loop and
 * blocks until they answer, while trucks and timers go on working there. Log lines can therefore
 * come after the call that caused them, so tests wait for such lines. A start takes hold of the
 * controller until a stop, a refusal or the end of its window lets go, so a test that starts twice
 * has to end the first run.
 */
#include "core/service/run/run_controller.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <future>

#include "core/service/text/timestamp.h"
#include "core/service/shell/service.h"
#include "tests/support/captured_log.h"
#include "tests/support/fast_timings.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/test_subscriber.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

class RunControllerTest : public ::testing::Test {
 protected:
  // Both fleets get a route of two points, the fewest a start accepts, so any refusal in a test
  // comes from what that test changes.
  RunControllerTest() : state_(log_, fastTimings()) {
    dir_.write("route1.json", "[[110.0,40.0],[110.1,40.0]]");
    dir_.write("route2.json", "[[111.0,41.0],[111.0,41.1]]");
    state_.settings.fleets = defaultFleets(dir_.path());
    state_.settings.fleets[0].routeFile = dir_.file("route1.json");
    state_.settings.fleets[1].routeFile = dir_.file("route2.json");
    state_.templates.fleets = {EventTemplateSet{}, EventTemplateSet{}};
    state_.settings.mqttHost = broker_.host();
  }
  ~RunControllerTest() override {
    // The stop has to come first: a run still going keeps its tasks alive, and the waits below
    // would run into their limits.
    stop();
    EXPECT_TRUE(state_.run.runTasks().waitFor(20s));
    EXPECT_TRUE(state_.run.truckTasks().waitFor(20s));
    EXPECT_TRUE(state_.run.publishTasks().waitFor(5s));
    EXPECT_TRUE(state_.brokerClients.waitFor(20s));
  }

  // Works in whole seconds and drops the current fraction, so a time n seconds ahead is really
  // between n - 1 and n seconds away.
  static std::string at(int64_t secondsFromNow) {
    return timestampText(Instant{wallClockNow().seconds + secondsFromNow, 0});
  }
  // The default window began an hour ago. A late start runs at once and for the window's full
  // length, so these runs last until they are stopped. The 0.5 is the minutes between two trucks.
  SimulationParams params(int64_t trucks = 1, std::string start = at(-3600), std::string end = at(0)) {
    return SimulationParams{"MO1", std::move(start), std::move(end), 0.5, 30, trucks, "C1", -1, nullptr, {}, {}, {}};
  }
  void setMultiplier(double m) { state_.speed.set(m); }
  void stop() { state_.loop.run(state_.run.stopRun()); }
  // Asked on the loop, where starts and stops are handled, and not read directly from the test
  // thread.
  StopSignalPtr currentRun() {
    return state_.loop.call([&] { return state_.run.currentRun(); });
  }
  bool runExists() { return currentRun() != nullptr; }
  int64_t granted() { return state_.run.trucksGranted(); }
  // Blocks until the start is decided, including any wait for a start time still ahead. An empty
  // string means the start was accepted.
  std::string startError(SimulationParams p) {
    auto err = state_.loop.run(state_.run.startRun(std::move(p)));
    return err.ok() ? "" : err->message();
  }

  // The order matters: state_ is built last, from log_, and destroyed first, so the broker, the
  // files and the log outlive the service using them.
  testing::TestBroker broker_;
  testing::TempDir dir_;
  testing::CapturedLog log_;
  Service state_;
};

TEST_F(RunControllerTest, SecondStartIsRefusedWhileARunExists) {
  ASSERT_EQ(startError(params()), "");
  EXPECT_EQ(startError(params()), "模拟已经在运行中");
  EXPECT_EQ(granted(), 1);
}

TEST_F(RunControllerTest, FailedStartsLeaveNoRunBehind) {
  // Every refusal here must also let go of the controller, or the next start would be told that a
  // run exists instead of its own error.
  auto p = params();
  p.StartDateTime = "2023-13-01 00:00:00";
  EXPECT_TRUE(startError(p).starts_with("开始时间格式错误: "));
  EXPECT_FALSE(runExists());
  p = params();
  p.EndDateTime = "tomorrow";
  EXPECT_TRUE(startError(p).starts_with("结束时间格式错误: "));
  EXPECT_FALSE(runExists());

  dir_.write("route2.json", "{}");
  EXPECT_TRUE(startError(params()).starts_with("无法解析 JSON 数据: "));
  dir_.write("route2.json", "[[111.0,41.0]]");
  EXPECT_EQ(startError(params()), "路线文件 " + dir_.file("route2.json") + " 至少需要 2 个点，实际只有 1 个");
  EXPECT_FALSE(runExists());
  // The route is mended before the broker goes down, so that the next refusal can come only from
  // the connection.
  dir_.write("route2.json", "[[111.0,41.0],[111.0,41.1]]");

  broker_.stop();
  EXPECT_TRUE(startError(params()).starts_with("无法连接MQTT: "));
  EXPECT_FALSE(runExists());
  broker_.start();

  EXPECT_EQ(startError(params()), "");  // the next valid start is admitted
  EXPECT_TRUE(runExists());
}

TEST_F(RunControllerTest, FleetLimitRefusalsClearTheirRunAndTimer) {
  state_.settings.maxTotalTrucks = 0;  // as if the run had granted all its trucks
  EXPECT_EQ(startError(params()), "无法发车，达到最大总车辆数限制");
  EXPECT_FALSE(runExists());
  // The refused run's timer ends through the stop signal and may log after the start has answered,
  // hence a wait and not a count.
  EXPECT_TRUE(log_.waitForLine("收到停止信号，停止模拟", 5s));
  EXPECT_EQ(granted(), 0);
  state_.settings.maxTotalTrucks = 118;
  // The test takes all 118 slots itself, so the total limit still has room and the concurrency
  // limit is what refuses.
  for (int i = 0; i < 118; ++i) state_.loop.run(state_.truckSlots.acquire());
  EXPECT_EQ(startError(params()), "无法发车，达到最大并发限制");
  EXPECT_FALSE(runExists());
  state_.loop.call([&] {
    // With 3 slots free, a request for 10 trucks is cut to 3 instead of being refused.
    for (int i = 0; i < 3; ++i) state_.truckSlots.release();
  });
  EXPECT_EQ(startError(params(10)), "");
  EXPECT_EQ(log_.countLines("限制发车数量为 3 辆车，因达到最大并发限制"), 1u);
  EXPECT_EQ(granted(), 3);
  stop();
  state_.loop.call([&] {
    // The run's 3 slots came back with the stop; the test returns the 115 it still holds, 118 - 3.
    for (int i = 0; i < 115; ++i) state_.truckSlots.release();
  });
}

// A run that writes its truth has its directory from its start; a start
// refused at its grants leaves none behind, and one that cannot make its
// directory is refused naming it.
TEST_F(RunControllerTest, ATruthIsLeftOnlyByARunThatStarted) {
  testing::TempDir dir;
  state_.settings.truthDir = dir.file("runs");
  SimulationParams withTruth = params();
  // Even when this is false the run makes its directory, as the check after the accepted start
  // shows.
  withTruth.TruthPayloads = false;
  state_.settings.maxTotalTrucks = 0;
  EXPECT_EQ(startError(withTruth), "无法发车，达到最大总车辆数限制");
  // is_empty throws on a missing path, so the parent directory must exist by now and just the
  // refused run's own entry be gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("runs")));
  state_.settings.maxTotalTrucks = 118;
  ASSERT_EQ(startError(withTruth), "");
  EXPECT_FALSE(std::filesystem::is_empty(dir.file("runs")));
  stop();
  EXPECT_TRUE(log_.waitForLine("运行记录已写入 ", 5s));
  dir.write("blocked", "a file where the directory would go");
  state_.settings.truthDir = dir.file("blocked");
  EXPECT_TRUE(startError(withTruth).starts_with("无法写入运行记录: " + dir.file("blocked") + "/"));
  EXPECT_FALSE(runExists());
}

TEST_F(RunControllerTest, GrantLogsTheRequestedMinutes) {
  ASSERT_EQ(startError(params(5)), "");
  EXPECT_EQ(granted(), 5);
  EXPECT_EQ(log_.countLines("开始时间已过去，立即开始模拟"), 1u);
  EXPECT_EQ(log_.countLines("开始煤矿到陆港2路线(电车)，共发车 5 辆车，每 0.50 分钟发一辆车"), 1u);
  ASSERT_TRUE(log_.waitForLine("卡车 5 订单号: MO1", 5s));
  stop();
  EXPECT_EQ(granted(), 0);
  EXPECT_EQ(state_.stock.running(), false);
  EXPECT_EQ(state_.truckSlots.inUse(), 0);
  EXPECT_EQ(log_.lines().back(), "所有车辆模拟已停止");
}

TEST_F(RunControllerTest, StartWaitsForItsScaledStartTime) {
  // Three seconds ahead is really 2 to 3 s, which at double speed is a wait of 1 to 1.5 s; the
  // bounds below add slack on both sides.
  setMultiplier(2);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(startError(params(1, at(3), at(3600))), "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(log_.waitFor([](const std::string& l) { return l.starts_with("等待 ") && l.ends_with(" 后开始模拟"); },
                                 1s));
  EXPECT_TRUE(runExists());
}

TEST_F(RunControllerTest, StopDuringTheStartWaitEndsThePendingStart) {
  // The start blocks for its whole wait, so it needs a thread of its own while this one stops it.
  auto start = std::async(std::launch::async, [&] { return startError(params(1, at(30), at(3600))); });
  ASSERT_TRUE(log_.waitForLine(" 后开始模拟", 5s));
  EXPECT_EQ(startError(params()), "模拟已经在运行中");
  state_.stock.coal();  // the status endpoint's lock is free meanwhile
  stop();
  ASSERT_EQ(start.wait_for(2s), std::future_status::ready);
  // A start stopped while it waits reports success, not an error.
  EXPECT_EQ(start.get(), "");
  EXPECT_FALSE(runExists());
  EXPECT_EQ(log_.countLines("卡车 "), 0u);
  EXPECT_EQ(granted(), 0);
}

TEST_F(RunControllerTest, EmptyWindowsCloseAtOnce) {
  // One value serves as both start and end, since two calls could fall on either side of a second.
  const std::string now = at(-10);
  ASSERT_EQ(startError(params(1, now, now)), "");
  EXPECT_FALSE(runExists());
  EXPECT_EQ(log_.countLines("结束时间早于或等于开始时间，停止模拟"), 1u);
  EXPECT_EQ(log_.lines().back(), "所有车辆模拟已停止");
  setMultiplier(2000000000);
  ASSERT_EQ(startError(params(1, at(-11), at(-10))), "");  // half a nanosecond
  EXPECT_FALSE(runExists());
  EXPECT_EQ(log_.countLines("结束时间早于或等于开始时间，停止模拟"), 2u);
  EXPECT_EQ(log_.countLines("卡车 "), 0u);
}

TEST_F(RunControllerTest, RunEndsByItselfAfterTheScaledWindow) {
  setMultiplier(600);  // ten minutes become one second
  const auto t0 = std::chrono::steady_clock::now();
  // The window lies wholly in the past, yet the run still lasts 600 s / 600 = 1 s: its length
  // counts, not its end time.
  ASSERT_EQ(startError(params(1, at(-7200), at(-7200 + 600))), "");
  ASSERT_TRUE(log_.waitForLine("达到结束时间，停止模拟", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  ASSERT_TRUE(log_.waitForLine("所有车辆模拟已停止", 5s));
  EXPECT_FALSE(runExists());
}

TEST_F(RunControllerTest, StopWithoutRunChangesNothing) {
  // A close would clear what a run counts: here a truck on the road.
  ASSERT_TRUE(state_.stock.enterRoad(0));
  stop();
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"模拟未在运行中"});
  EXPECT_FALSE(runExists());
  EXPECT_EQ(state_.metrics.runsEnded.load(), 0u);
  EXPECT_EQ(state_.stock.active(), 1);
  EXPECT_TRUE(state_.stock.running());
  EXPECT_TRUE(state_.stock.leaveRoad(0));
}

TEST_F(RunControllerTest, EndOfRunTimerStopsOnlyItsOwnRun) {
  ASSERT_EQ(startError(params()), "");
  StopSignalPtr first = currentRun();
  stop();
  ASSERT_EQ(startError(params()), "");
  EXPECT_EQ(log_.countLines("模拟未在运行中"), 0u);
  // The first run's signal stands for that run. With a second run current, ending the first must
  // change nothing but log that it is not running.
  state_.loop.run(state_.run.stopRunOf(first));
  EXPECT_TRUE(runExists());
  // The second run's truck logs on the loop meanwhile: count, not the last line.
  EXPECT_EQ(log_.countLines("模拟未在运行中"), 1u);
}

TEST_F(RunControllerTest, Route1GetsABatchAfterARoute2TrucksSecondArrival) {
  // Subscribed before the start, so that no early payload is missed.
  testing::TestSubscriber subscriber(broker_.host());
  ASSERT_EQ(startError(params(2)), "");
  ASSERT_TRUE(log_.waitForLine("检测到 route2 路线有车第二次到达目标点，开始发车G7干线路线(氢车)", 10s));
  ASSERT_TRUE(log_.waitForLine("开始G7干线路线(氢车)，共发车 2 辆车，每 0.50 分钟发一辆车", 5s));
  EXPECT_GE(granted(), 4);  // both fleets
  ASSERT_TRUE(log_.waitFor([](const std::string& l) { return l.find("(route1) 发布数据") != std::string::npos; },
                                 10s));
  bool hydrogen = false;
  // The publish is logged before the payload need have come through the broker, so this polls for
  // about 2 s.
  for (int i = 0; i < 200 && !hydrogen; ++i) {
    for (const auto& p : subscriber.payloads("vehicle/sim/data")) hydrogen |= p.find("\"hydrogen\"") != std::string::npos;
    if (!hydrogen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(hydrogen);
  stop();
  EXPECT_EQ(granted(), 0);
}

TEST_F(RunControllerTest, StopDuringARoute1BatchAnswersAtOnce) {
  auto p = params(3);
  p.Frequency = 200;  // 20 s between two trucks with the test's minute
  ASSERT_EQ(startError(p), "");
  ASSERT_TRUE(log_.waitForLine("开始G7干线路线(氢车)，共发车 3 辆车", 10s));
  const auto t0 = std::chrono::steady_clock::now();
  // The stop has to wake the batch out of its pause between trucks, as 3 s is far below the 20 s
  // that pause lasts.
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(state_.run.runTasks().waitFor(5s));
}

TEST_F(RunControllerTest, NoTruckStartsAfterTheStopHasWaited) {
  // Half a minute becomes 0.5 ms, so 118 trucks take at least some 59 ms to send out and the stop
  // lands amid the launches.
  state_.timings.frequencyUnit = 1ms;
  ASSERT_EQ(startError(params(118)), "");
  ASSERT_TRUE(log_.waitForLine("卡车 3 订单号", 5s));
  stop();
  // Lines up to here may name trucks that started before the stop answered; an order number after
  // this point means a late launch.
  const size_t afterStop = log_.lines().size();
  EXPECT_TRUE(state_.run.runTasks().waitFor(5s));
  std::this_thread::sleep_for(100ms);
  const auto lines = log_.lines();
  for (size_t i = afterStop; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("订单号"), std::string::npos) << lines[i];
  EXPECT_EQ(state_.run.truckTasks().count(), 0);
  EXPECT_EQ(state_.truckSlots.inUse(), 0);
}

TEST_F(RunControllerTest, RunsDoNotAccumulateBrokerConnections) {
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(startError(params()), "");
    // Truck ids go on from run to run, so run 0 waits for truck 1 and run 1 for truck 2; an
    // earlier run's line cannot satisfy the wait.
    ASSERT_TRUE(log_.waitForLine("卡车 " + std::to_string(run + 1) + " 开始发送所有事件", 5s));
    stop();
    EXPECT_TRUE(state_.run.runTasks().waitFor(5s));
    EXPECT_TRUE(state_.run.publishTasks().waitFor(5s));
    EXPECT_TRUE(state_.brokerClients.waitFor(5s)) << "run " << run;
  }
  EXPECT_EQ(log_.countLines("卡车 3 订单号: MO1"), 1u);  // ids continue across runs
}

}  // namespace
}  // namespace uvivi
