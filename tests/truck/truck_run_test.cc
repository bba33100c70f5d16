/*
 * Runs truck tasks on an event loop and checks what they publish, what they log and how they leave
 * the shared coal totals, truck slots and counters. A test sets up the shared parts first, starts
 * one or more trucks, then waits for a published record or a log line that marks the moment it
 * needs. The stop signal, fired by the test or by the counting publisher, ends the trucks that
 * share it. End state is read only after the truck tasks have drained, because until then the loop
 * may still be changing it.
 */
#include "core/service/truck/truck_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_publisher.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/truck_parts.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::FakePublisher;

// Fires a stop signal once a number of telemetry records has been published.
class CountingPublisher : public FakePublisher {
 public:
  // Call this before launching a truck: stop_ is a plain pointer that publish() reads without a
  // lock.
  void stopAfter(StopSignalPtr stop, int records) {
    stop_ = std::move(stop);
    left_ = records;
  }
  void publish(TopicKind kind, std::string_view topic, std::string_view payload, PublishCompletion done) override {
    // The base class gets the message before it is counted, so the record that fires the stop is
    // among the stored payloads. With stopAfter(stop, 5) the fifth record brings left_ to 0; later
    // ones take it below zero and cannot fire again. Events and alarms leave the count alone.
    FakePublisher::publish(kind, topic, payload, std::move(done));
    if (kind == TopicKind::kData && stop_ && --left_ == 0) stop_->fire();
  }

 private:
  StopSignalPtr stop_;
  std::atomic<int> left_{-1};
};

class TruckRunTest : public ::testing::Test {
 protected:
  TruckRunTest() {
    auto alarms = parseEventTemplates(R"({"12":[{"状态":"离线"}]})");
    parts_.templates.alarm = alarms.value();
    auto events = parseEventTemplates(R"({"0":[{"n":"dispatch","pos":[0,0]}]})");
    // Index 0 is empty and index 1 holds the template with a single event, which matches the fleet
    // 1 that launch() passes. The tests' count of one event per truck rests on this.
    parts_.templates.fleets = {std::nullopt, events.value()};
  }
  // Firing here ends trucks left running when an ASSERT returns early from a test. The waits come
  // before the members are destroyed, since running tasks still use them.
  ~TruckRunTest() override {
    if (stop_) stop_->fire();
    EXPECT_TRUE(parts_.truckTasks.waitFor(20s));
    EXPECT_TRUE(parts_.publishTasks.waitFor(5s));
  }
  // Ids are handed out in launch order, so the first truck logs as 卡车 1 and the second as 卡车 2.
  // The lambda holds the local t by reference, so call() must have run it before this method
  // returns.
  void launch(PublisherPtr client, RouteList route = {{1, 1, 0}, {1.1, 1.1, 0}}, double load = 30) {
    auto t = newTruck(parts_.numbering.nextTruckId(), std::make_shared<const RouteList>(std::move(route)), std::move(client),
                      load, "route2", "C1", "钱二", /*fleet=*/1);
    parts_.loop.call([&] { startTruckTask(parts_.context(), std::move(t), TruckRunSignals{stop_}, "MO1", "C1"); });
  }
  std::pair<double, double> coal() {
    const auto totals = parts_.stock.coal();
    return {totals.point1, totals.point2};
  }
  // Declared first because stop_ is built from this object's loop; it is therefore also destroyed
  // last.
  testing::TruckParts parts_;
  StopSignalPtr stop_ = std::make_shared<StopSignal>(parts_.loop.executor());
  std::shared_ptr<CountingPublisher> publisher_ = std::make_shared<CountingPublisher>();
};

TEST_F(TruckRunTest, IdentityEventsAlarmsThenTelemetryAgainstARealBroker) {
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  {
    // The inner block ends the test's own hold on the client well before the final wait on
    // brokerClients.
    auto client = parts_.connect(broker.host());
    ASSERT_TRUE(client.ok());
    launch(client.value());
  }
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 15, 20s));
  stop_->fire();
  ASSERT_TRUE(parts_.truckTasks.waitFor(10s));
  const auto lines = parts_.captured.lines();
  const auto first = std::find(lines.begin(), lines.end(), "模拟开始，有车辆正在运行");
  ASSERT_LT(first + 6, lines.end());
  const std::vector<std::string> identity(first + 1, first + 6);
  EXPECT_EQ(identity, (std::vector<std::string>{"卡车 1 订单号: MO1", "卡车 1 提煤单: C1", "卡车 1 生成运单: PAC000000002",
                                                "卡车 1 生成 VIN: LHGCM82633A000002", "卡车 1 开始发送所有事件"}));
  // Events and alarms reach the broker before the first record.
  const auto messages = subscriber.messages();
  EXPECT_EQ(messages.front().topic, "vehicle/sim/event");
  size_t firstData = 0;
  while (messages[firstData].topic != "vehicle/sim/data") ++firstData;
  // The index of the first record equals the number of messages before it: with three alarm lines
  // logged it must be 4, one event and three alarms.
  EXPECT_EQ(firstData, 1 + parts_.captured.countLines("卡车 1 正在发送异常状态事件 "));
  EXPECT_EQ(parts_.captured.countLines("卡车 1 模拟被停止"), 1u);
  EXPECT_EQ(parts_.captured.lines().back(), "所有车辆已停止运行");
  EXPECT_EQ(parts_.stock.running(), false);
  EXPECT_EQ(parts_.truckSlots.inUse(), 0);
  EXPECT_TRUE(parts_.brokerClients.waitFor(10s));
}

TEST_F(TruckRunTest, ATruckTaskThatThrowsTakesItsExitStepsAndCountsAsEnded) {
  launch(std::make_shared<testing::ThrowingPublisher>(3));
  ASSERT_TRUE(parts_.truckTasks.waitFor(20s)) << "the task never counted as ended";
  // Waited for rather than read at once, so the test does not depend on the line being logged
  // before the task counts as ended.
  EXPECT_TRUE(parts_.captured.waitForLine("任务异常结束: out of memory", 5s));
  EXPECT_EQ(parts_.truckSlots.inUse(), 0);
  EXPECT_EQ(parts_.stock.onRoad(1), 0);
  EXPECT_EQ(parts_.stock.running(), false);
  EXPECT_TRUE(parts_.fleet.trucks().empty());
  EXPECT_EQ(parts_.captured.countLines("所有车辆已停止运行"), 1u);
}

TEST_F(TruckRunTest, ScaledPreparationDividesEveryPauseBeforeDrivingByTheMultiplier) {
  // The service's own pauses: at any speed some 40 s of business events,
  // alarms and the wait before driving come before the first record.
  parts_.timings = Timings{};
  // At a multiplier of 100 the 40 s shrink to about 0.4 s, well inside the 3 s limit; undivided
  // they would outlast the 10 s wait.
  parts_.scalePreparation = true;
  parts_.speed.set(100);
  const auto t0 = std::chrono::steady_clock::now();
  launch(publisher_);
  ASSERT_TRUE(publisher_->waitForCount("vehicle/sim/data", 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(publisher_->waitForCount("vehicle/sim/data", 3, 5s));
  // In their order still: the event (published 2 to 4 s after it is made,
  // divided too) and the alarms before the first record, none after it.
  const auto kinds = publisher_->kinds();
  const auto firstRecord = std::find(kinds.begin(), kinds.end(), TopicKind::kData);
  EXPECT_EQ(std::count(kinds.begin(), firstRecord, TopicKind::kEvent), 1);
  EXPECT_EQ(std::count(kinds.begin(), firstRecord, TopicKind::kAlarm),
            static_cast<long>(parts_.captured.countLines("正在发送异常状态事件")));
  // Without this the comparison above would also pass with no alarms at all.
  EXPECT_GT(std::count(kinds.begin(), firstRecord, TopicKind::kAlarm), 0);
  // From the first record on, the number of records must equal the number of messages, so a late
  // event or alarm fails here.
  EXPECT_EQ(std::count(firstRecord, kinds.end(), TopicKind::kData), kinds.end() - firstRecord);
}

TEST_F(TruckRunTest, StopDuringPreDriveWaitLeavesCoalUntouched) {
  // Far longer than the 5 s allowed for the task to end, so only a stop that cuts the wait short
  // can pass.
  parts_.timings.preDriveWait = 60s;
  launch(publisher_);
  ASSERT_TRUE(parts_.captured.waitForLine("卡车 1 等待10秒后开始执行行驶模拟", 10s));
  const auto t0 = std::chrono::steady_clock::now();
  stop_->fire();
  ASSERT_TRUE(parts_.truckTasks.waitFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(parts_.captured.countLines("模拟被停止"), 0u);
  EXPECT_EQ(coal(), std::make_pair(2000000.0, 0.0));
  EXPECT_TRUE(publisher_->payloads("vehicle/sim/data").empty());
}

TEST_F(TruckRunTest, StopDuringALegLeavesTheLoadMissingFromPointOne) {
  // The fifth of the leg's ten records, so the truck is stopped midway: its 30 has left point one
  // and not reached point two, giving 1999970 and 0.
  publisher_->stopAfter(stop_, 5);
  launch(publisher_);
  ASSERT_TRUE(parts_.truckTasks.waitFor(10s));
  EXPECT_EQ(coal(), std::make_pair(2000000.0 - 30, 0.0));
  EXPECT_EQ(parts_.captured.countLines("卡车 1 模拟被停止"), 1u);
}

TEST_F(TruckRunTest, FullRoundTripPutsTotalsBack) {
  publisher_->stopAfter(stop_, 20);  // a two-point route: 10 records out, 10 back
  launch(publisher_);
  ASSERT_TRUE(parts_.truckTasks.waitFor(10s));
  EXPECT_EQ(publisher_->payloads("vehicle/sim/data").size(), 20u);
  EXPECT_EQ(coal(), std::make_pair(2000000.0, 0.0));
  const auto last = nlohmann::json::parse(publisher_->payloads("vehicle/sim/data").back());
  // The route's ends have 1 and 1.1 as coordinates, so this value tells them apart.
  EXPECT_EQ(last[11], 1.0);  // back at the first point
}

TEST_F(TruckRunTest, TruckWaitsSilentlyForAFreeSlot) {
  // Takes up the slots so that the truck has to wait. One is released below to let it in, the
  // truck gives its own back on ending, and the last 117 releases bring the count to 0.
  for (int i = 0; i < 118; ++i) parts_.loop.run(parts_.truckSlots.acquire());
  launch(publisher_);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(parts_.captured.lines().empty());
  parts_.loop.call([&] { parts_.truckSlots.release(); });
  EXPECT_TRUE(parts_.captured.waitForLine("卡车 1 订单号: MO1", 5s));
  stop_->fire();
  ASSERT_TRUE(parts_.truckTasks.waitFor(10s));
  parts_.loop.call([&] {
    for (int i = 0; i < 117; ++i) parts_.truckSlots.release();
  });
  EXPECT_EQ(parts_.truckSlots.inUse(), 0);
}

TEST_F(TruckRunTest, FirstAndLastActiveTruckLines) {
  launch(publisher_);
  launch(publisher_);
  ASSERT_TRUE(parts_.captured.waitForLine("卡车 2 等待10秒后开始执行行驶模拟", 10s));
  EXPECT_EQ(parts_.stock.active(), 2);
  EXPECT_EQ(parts_.stock.running(), true);
  // Both trucks share this signal. The start and end lines must appear once for the pair, not once
  // per truck.
  stop_->fire();
  ASSERT_TRUE(parts_.truckTasks.waitFor(10s));
  EXPECT_EQ(parts_.captured.countLines("模拟开始，有车辆正在运行"), 1u);
  EXPECT_EQ(parts_.captured.countLines("所有车辆已停止运行"), 1u);
  EXPECT_EQ(parts_.stock.running(), false);
}

// Records the arrivals its trucks report, for the loop's thread only.
class RecordedArrivals : public ArrivalListener {
 public:
  void arrived(size_t fleet, int64_t count) override {
    MutexLock lock(mu_);
    seen_.emplace_back(fleet, count);
  }
  // Returns a copy made under the lock, so the test's thread can poll while the loop adds
  // arrivals.
  std::vector<std::pair<size_t, int64_t>> seen() const {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::pair<size_t, int64_t>> seen_ GUARDED_BY(mu_);
};

TEST_F(TruckRunTest, EveryArrivalAtTheRoutesEndIsReportedWithTheTrucksFleetAndCount) {
  auto arrivals = std::make_shared<RecordedArrivals>();
  // Must be set before parts_.context() is taken for the start. The truck is built by hand because
  // launch() fixes the fleet at 1.
  parts_.arrivals = arrivals;
  auto t = newTruck(parts_.numbering.nextTruckId(), std::make_shared<const RouteList>(RouteList{{1, 1, 0}, {1.1, 1.1, 0}}),
                    publisher_, 1, "mine", "C1", "钱二", /*fleet=*/3);
  parts_.loop.call([&] { startTruckTask(parts_.context(), std::move(t), TruckRunSignals{stop_}, "MO1", "C1"); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (arrivals->seen().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  stop_->fire();
  ASSERT_TRUE(parts_.truckTasks.waitFor(10s));
  const auto seen = arrivals->seen();
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Counts start at 1 and rise by one, with no gap or repeat.
    EXPECT_EQ(seen[i], (std::pair<size_t, int64_t>{3, static_cast<int64_t>(i + 1)}));
  }
  // Each arrival ends an outbound leg of ten records.
  EXPECT_GE(publisher_->payloads("vehicle/sim/data").size(), 10 * (2 * seen.size() - 1));
}

TEST_F(TruckRunTest, TopicPlaceholdersAreFilledWithTheTrucksOwnValuesPerKind) {
  parts_.topics = {"fleet/{vin}/telemetry", "fleet/{route}/{id}/event", "alarms/{vin}-{id}"};
  launch(publisher_);
  launch(publisher_);
  // Counts distinct telemetry topics. Two means both trucks have sent a record, and so have their
  // events and alarms behind them.
  const auto telemetryTopics = [&] {
    std::set<std::string> seen;
    for (const auto& m : publisher_->messages()) {
      if (m.topic.ends_with("/telemetry")) seen.insert(m.topic);
    }
    return seen.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (telemetryTopics() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stop_->fire();
  ASSERT_TRUE(parts_.truckTasks.waitFor(20s));
  ASSERT_TRUE(parts_.publishTasks.waitFor(10s));
  std::map<std::string, std::set<TopicKind>> topics;
  const auto messages = publisher_->messages();
  const auto kinds = publisher_->kinds();
  ASSERT_EQ(messages.size(), kinds.size());
  // Messages and kinds are paired by index, which holds because both lists are read after
  // publishing has drained.
  for (size_t i = 0; i < messages.size(); ++i) topics[messages[i].topic].insert(kinds[i]);
  std::map<std::string, std::set<TopicKind>> expected;
  for (int id : {1, 2}) {
    // The VIN is generated, so it is read from the truck's own event and used to build the other
    // two expected topics.
    const std::string vin = nlohmann::json::parse(publisher_->payloads(fmt::format("fleet/route2/{}/event", id)).at(0))
                                .at("vin")
                                .get<std::string>();
    ASSERT_FALSE(vin.empty());
    expected[fmt::format("fleet/route2/{}/event", id)] = {TopicKind::kEvent};
    expected[fmt::format("alarms/{}-{}", vin, id)] = {TopicKind::kAlarm};
    expected[fmt::format("fleet/{}/telemetry", vin)] = {TopicKind::kData};
  }
  // Whole maps are compared, so an extra topic, an unfilled placeholder or a kind sent to the
  // wrong topic fails.
  EXPECT_EQ(topics, expected);
}

}  // namespace
}  // namespace uvivi
