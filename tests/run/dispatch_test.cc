/*
 * Exercises how trucks are launched: startRoute's pacing, the launcher that waits for another
 * fleet's arrival, and the seeded draws of a run. The fixture owns a whole Service with shortened
 * timings, whose slots, numbering, task counters and log its tests share with the trucks they
 * start. Launched trucks live on as tasks of the loop, so the fixture's destructor fires the run's
 * stop and waits for the counters to drain. The seeded test builds a Service for each run instead.
 */
#include "core/service/run/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "core/service/datafiles/event_templates.h"
#include "core/service/shell/service.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_publisher.h"
#include "tests/support/fast_timings.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : state_(log_, fastTimings()) {
    state_.timings.preDriveWait = 60s;  // trucks stay put until the stop
  }
  // The stop comes first: trucks parked in their 60 s wait would outlast the 20 s allowed here.
  // Trucks are waited for before publications, since a running truck may publish more, and both
  // before the members they use are destroyed.
  ~DispatchTest() override {
    run_.stop->fire();
    EXPECT_TRUE(state_.run.truckTasks().waitFor(20s));
    EXPECT_TRUE(state_.run.publishTasks().waitFor(5s));
  }
  LaunchOrder order(int64_t trucks, double frequency, size_t fleet = 1) {
    return LaunchOrder{fleet, route_, 10, trucks, frequency, "MO1", "C1"};
  }
  // The after-arrival rules of the default fleets for a run of `trucks`.
  std::shared_ptr<ArrivalLaunches> arrivalsOf(const RunHandles& run, int64_t trucks = 10) {
    return std::make_shared<ArrivalLaunches>(state_.loop.executor(), state_.settings.fleets,
                                             std::vector<int64_t>{trucks, trucks}, state_.run.truckTasks(), run.stop);
  }
  int64_t currentId() {
    return state_.numbering.lastTruckId();
  }
  // Starts `task` on the loop; its future tells when it ended.
  std::future<void> spawn(Task<void> task) {
    return asio::co_spawn(state_.loop.executor(), std::move(task), asio::use_future);
  }
  StopSignalPtr newStop() { return std::make_shared<StopSignal>(state_.loop.executor()); }
  // Blocks until each slot is had, with no stop to end the wait, so n must not exceed what is
  // free.
  void takeSlots(int n) {
    for (int i = 0; i < n; ++i) state_.loop.run(state_.truckSlots.acquire());
  }
  void freeSlots(int n) {
    state_.loop.call([&] {
      for (int i = 0; i < n; ++i) state_.truckSlots.release();
    });
  }
  // Grants as a start would, under the run lock of the test's own grants.
  void withRunLock(const std::function<void(const AsyncMutex::Lock&)>& step) {
    // The coroutine reaches its captures through the closure, so the closure is a named local that
    // lives until run() returns. The lock stays in the coroutine's frame until the step is done.
    const auto holding = [this, &step]() -> Task<void> {
      auto held = co_await runLock_.lock();
      step(held);
    };
    state_.loop.run(holding());
  }
  void grant(int64_t trucks) {
    withRunLock([&](const AsyncMutex::Lock& held) {
      EXPECT_EQ(grants_.grant(held, trucks, state_.settings.fleets[0].texts).value(), trucks);
    });
  }
  // Declaration order matters: state_ logs to log_, runLock_ needs the loop of state_, and grants_
  // and run_ are built from members above them.
  testing::CapturedLog log_;
  Service state_;
  AsyncMutex runLock_{state_.loop.executor()};
  FleetGrants grants_{runLock_, state_.settings, state_.truckSlots, state_.log};
  RunHandles run_{newStop(), std::make_shared<testing::FakePublisher>(), truckContextOf(state_.runParts(), state_.run.truckTasks(), state_.run.publishTasks()), nullptr};
  std::shared_ptr<const RouteList> route_ = std::make_shared<const RouteList>(RouteList{{1, 1, 0}, {2, 2, 0}});
};

TEST_F(DispatchTest, TrucksStartOneIntervalApartAndTheLastNeedsNoPause) {
  const auto t0 = std::chrono::steady_clock::now();
  state_.loop.run(startRoute(state_.runParts(), run_, order(1, 100)));  // 10 s interval, never waited
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  const auto t1 = std::chrono::steady_clock::now();
  state_.loop.run(startRoute(state_.runParts(), run_, order(3, 1)));  // 100 ms apart with the test's minute
  const auto took = std::chrono::steady_clock::now() - t1;
  // Three trucks have two pauses between them: 2 x 100 ms. The ids go on from the first launch, 1
  // + 3 = 4, and all four trucks still count as tasks in their 60 s wait.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(currentId(), 4);
  EXPECT_EQ(state_.run.truckTasks().count(), 4);
}

TEST_F(DispatchTest, MultiplierIsReadBeforeEveryPause) {
  state_.speed.set(4);  // 0.5 minutes become 12.5 ms
  const auto t0 = std::chrono::steady_clock::now();
  state_.loop.run(startRoute(state_.runParts(), run_, order(3, 0.5)));
  // Two pauses of 12.5 ms make 25 ms; at multiplier 1 they would take 2 x 50 = 100 ms and miss
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(DispatchTest, FiredStopMakesNoTruckAndStopDuringAPauseReturnsAtOnce) {
  auto stopped = RunHandles{newStop(), run_.mqttClient, run_.trucks, nullptr};
  stopped.stop->fire();
  state_.loop.run(startRoute(state_.runParts(), stopped, order(5, 1)));
  EXPECT_EQ(currentId(), 0);
  auto launching = spawn(startRoute(state_.runParts(), run_, order(5, 1000)));
  // The log line shows that truck 1 was made, so the stop comes with up to 100 s (1000 test
  // minutes) to go before truck 2.
  ASSERT_TRUE(log_.waitForLine("卡车 1 订单号: MO1", 5s));
  run_.stop->fire();
  EXPECT_EQ(launching.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(currentId(), 1);
}

TEST_F(DispatchTest, AStopReturnsAfterTrucksThatThrewAndLeavesNothingCounted) {
  state_.timings.preDriveWait = 10ms;
  auto throwing = RunHandles{newStop(), std::make_shared<testing::ThrowingPublisher>(1), run_.trucks, nullptr};
  state_.loop.run(startRoute(state_.runParts(), throwing, order(3, 0.01)));
  int threw = 0;
  ASSERT_TRUE(log_.waitFor(
      [&](const std::string& line) { return line.find("任务异常结束: out of memory") != std::string::npos && ++threw == 3; },
      10s));
  const auto t0 = std::chrono::steady_clock::now();
  throwing.stop->fire();
  EXPECT_TRUE(state_.run.truckTasks().waitFor(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A truck that ends by an exception has to give back its task count, slot and place in the
  // stock; a count left over would make a later wait for zero time out.
  EXPECT_EQ(state_.run.truckTasks().count(), 0);
  EXPECT_EQ(state_.truckSlots.inUse(), 0);
  EXPECT_EQ(state_.stock.active(), 0);
  // The last truck off the road clears the running flag and says so.
  EXPECT_FALSE(state_.stock.running());
  EXPECT_GE(log_.countLines("所有车辆已停止运行"), 1u);
  EXPECT_TRUE(state_.fleet.trucks().empty());
}

TEST_F(DispatchTest, OnlyTheArrivalARuleNamesRaisesItsLaunch) {
  auto arrivals = arrivalsOf(run_);
  const ArrivalLaunches::Rule* rule = arrivals->rule(0);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(arrivals->rule(1), nullptr);  // launched at the start
  // Fleet 0 starts at the second arrival of fleet 1. The outer parentheses keep the commas in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ((std::pair{rule->source, rule->arrival}), (std::pair<size_t, int64_t>{1, 2}));
  const auto raisesAfter = [&](size_t fleet, int64_t count) {
    // Arrival and count share one turn of the loop, so a raise has to be counted by the time
    // arrived() returns.
    return state_.loop.call([&] {
      arrivals->arrived(fleet, count);
      return state_.run.truckTasks().count();
    });
  };
  EXPECT_EQ(raisesAfter(1, 1), 0);  // a first arrival
  EXPECT_EQ(raisesAfter(0, 2), 0);  // the other fleet's
  EXPECT_EQ(raisesAfter(1, 3), 0);
  EXPECT_EQ(raisesAfter(1, 2), 1);  // waits for a launcher to take it
  EXPECT_TRUE(state_.loop.run(rule->raise->receive(*run_.stop)));
  EXPECT_TRUE(state_.run.truckTasks().waitFor(5s));
  // A fleet without trucks in this run has no rule: its arrivals wait for no one.
  EXPECT_EQ(arrivalsOf(run_, 0)->rule(0), nullptr);
}

TEST_F(DispatchTest, AnArrivalBatchIsCutToTheFreeSlots) {
  takeSlots(114);
  auto arrivals = arrivalsOf(run_);
  auto launcher = spawn(runArrivalLauncher(state_.runParts(), grants_, run_, order(10, 0.5, 0), *arrivals->rule(0)));
  state_.loop.call([&] { arrivals->arrived(1, 2); });
  ASSERT_TRUE(log_.waitForLine("开始G7干线路线(氢车)，共发车 4 辆车，每 0.50 分钟发一辆车", 5s));
  const auto lines = log_.lines();
  EXPECT_EQ(lines[0], "检测到 route2 路线有车第二次到达目标点，开始发车G7干线路线(氢车)");
  EXPECT_EQ(lines[1], "限制G7干线发车数量为 4 辆车，因达到最大并发限制");
  EXPECT_EQ(grants_.granted(), 4);
  run_.stop->fire();
  EXPECT_EQ(launcher.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(arrivals->rule(0)->launcherEnded->fired());
  ASSERT_TRUE(state_.run.truckTasks().waitFor(20s));
  freeSlots(114);
}

TEST_F(DispatchTest, AnArrivalLauncherEndsAtAFleetLimit) {
  // Uses up the total of 118, so the launcher can grant nothing and ends without a stop. The slots
  // are still free: this limit is on trucks granted, not on trucks running at once.
  grant(118);
  auto arrivals = arrivalsOf(run_);
  const ArrivalLaunches::Rule rule = *arrivals->rule(0);
  auto launcher = spawn(runArrivalLauncher(state_.runParts(), grants_, run_, order(10, 0.5, 0), rule));
  state_.loop.call([&] { arrivals->arrived(1, 2); });
  EXPECT_EQ(launcher.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log_.countLines("无法发车G7干线(氢车)，已达最大车辆总数限制"), 1u);
  EXPECT_TRUE(rule.launcherEnded->fired());
  // A later raise finds no launcher and ends with its launcher-ended signal.
  state_.loop.call([&] { arrivals->arrived(1, 2); });
  EXPECT_TRUE(state_.run.truckTasks().waitFor(5s));
  EXPECT_EQ(grants_.granted(), 118);
  withRunLock([&](const AsyncMutex::Lock& held) { grants_.clear(held); });
  EXPECT_EQ(grants_.granted(), 0);
  takeSlots(118);
  auto full = RunHandles{newStop(), run_.mqttClient, run_.trucks, nullptr};
  // New rules are needed, as the first launcher's ended signal has already fired and would end a
  // raise.
  auto fullArrivals = arrivalsOf(full);
  auto second = spawn(runArrivalLauncher(state_.runParts(), grants_, full, order(10, 0.5, 0), *fullArrivals->rule(0)));
  state_.loop.call([&] { fullArrivals->arrived(1, 2); });
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log_.countLines("限制G7干线发车数量为 0 辆车，因达到最大并发限制"), 1u);
  EXPECT_EQ(log_.countLines("无法发车G7干线(氢车)，已达最大并发限制"), 1u);
  freeSlots(118);
}

// What a run of three trucks in a fresh process published and logged, per
// truck: its telemetry records without their time stamps, and the driver
// statuses drawn for its alarms.
struct Replay {
  std::map<std::string, std::vector<std::string>> records;
  std::map<std::string, std::vector<std::string>> statuses;
};

// Completes every publication after a delay that differs from run to run,
// so that the trucks interleave differently each time, as over a network.
class JitteryPublisher : public testing::FakePublisher {
 public:
  explicit JitteryPublisher(Executor executor) : executor_(std::move(executor)) {}
  void publish(TopicKind kind, std::string_view topic, std::string_view payload, PublishCompletion done) override {
    // The base class gets the message at once with an empty completion; the caller's own is called
    // only from the timer below.
    FakePublisher::publish(kind, topic, payload, [](const Status&) {});
    auto timer = std::make_shared<asio::steady_timer>(executor_, std::chrono::microseconds(jitter_(engine_)));
    // The handler holds the timer: were it destroyed at the end of this method, its wait would be
    // cancelled and done would run without the delay.
    timer->async_wait([timer, done = std::move(done)](const boost::system::error_code&) { done(Status{}); });
  }

 private:
  Executor executor_;
  // Separate from the service's random source, so the jitter takes no draws from the sequence
  // under test.
  std::mt19937 engine_{std::random_device{}()};
  std::uniform_int_distribution<int> jitter_{0, 3000};
};

Replay runOnce(std::optional<uint64_t> seed) {
  testing::CapturedLog stateLog;
  Service state(stateLog, fastTimings());
  state.settings.seed = seed;
  if (seed) state.random.seed(*seed);
  state.templates.alarm = parseEventTemplates(R"({"12":[]})").value();
  state.templates.fleets = {std::nullopt, parseEventTemplates(R"({"0":[{"n":"dispatch","pos":[0,0]}]})").value()};
  auto publisher = std::make_shared<JitteryPublisher>(state.loop.executor());
  RunHandles run{std::make_shared<StopSignal>(state.loop.executor()), publisher, truckContextOf(state.runParts(), state.run.truckTasks(), state.run.publishTasks()), nullptr};
  auto route = std::make_shared<const RouteList>(RouteList{{1, 1, 0}, {1.5, 1.2, 0}, {2, 2, 0}});
  state.loop.run(startRoute(state.runParts(), run, LaunchOrder{1, route, 10, 3, 0.001, "MO1", "C1"}));
  // 150 records over three trucks is 50 each on average; the split varies, and sameSoFar asks for
  // at least 10 of each.
  EXPECT_TRUE(publisher->waitForCount("vehicle/sim/data", 150, 20s));
  run.stop->fire();
  EXPECT_TRUE(state.run.truckTasks().waitFor(20s));
  EXPECT_TRUE(state.run.publishTasks().waitFor(5s));
  Replay out;
  for (const std::string& text : publisher->payloads("vehicle/sim/data")) {
    auto record = nlohmann::json::parse(text);
    const std::string vehicle = record[22];
    // Comes after the vehicle was read: erasing element 4 moves the later ones down, so 22 would
    // become 21. The time differs between runs and would spoil the comparison.
    record.erase(4);  // data_time
    out.records[vehicle].push_back(record.dump());
  }
  for (const std::string& line : stateLog.lines()) {
    const size_t at = line.find(" 条异常状态: ");
    if (line.starts_with("卡车 ") && at != std::string::npos) {
      // The key is the text up to the space after the id. 卡车 and its space take 7 bytes in UTF-8,
      // so the search starts at the id and a line of truck 2 gives "卡车 2".
      out.statuses[line.substr(0, line.find(' ', 7))].push_back(line.substr(at));
    }
  }
  return out;
}

// Records of the same truck agree as far as both runs got.
bool sameSoFar(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // With 48 and 52 records the first 48 are compared. Below 10 the answer is false, so empty or
  // very short lists do not pass as equal.
  const size_t n = std::min(a.size(), b.size());
  return n >= 10 && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

TEST(SeededRunTest, TheSameSeedReplaysEveryTrucksDrawsAndAnotherDiffers) {
  const Replay first = runOnce(42);
  const Replay second = runOnce(42);
  const Replay other = runOnce(43);
  const Replay unseeded = runOnce(std::nullopt);
  ASSERT_EQ(first.records.size(), 3u);
  ASSERT_EQ(first.statuses.size(), 3u);
  for (const auto& [truck, statuses] : first.statuses) {
    SCOPED_TRACE(truck);
    // Statuses are compared whole, 50 for each truck; records only as far as both runs got, since
    // the stop can cut each run at a different point.
    EXPECT_EQ(statuses.size(), 50u);
    EXPECT_EQ(second.statuses.at(truck), statuses);
    EXPECT_NE(other.statuses.at(truck), statuses);
  }
  for (const auto& [vehicle, records] : first.records) {
    SCOPED_TRACE(vehicle);
    EXPECT_TRUE(sameSoFar(records, second.records.at(vehicle)));
    EXPECT_FALSE(sameSoFar(records, other.records.at(vehicle)));
    EXPECT_FALSE(sameSoFar(records, unseeded.records.at(vehicle)));
  }
}

}  // namespace
}  // namespace uvivi
