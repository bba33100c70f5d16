/*
 * Runs a truck's 50 abnormal status passes on the event loop and checks what reaches the publisher
 * and the log. In each pass a status is drawn and looked up among the templates of type 12; a
 * match is completed with the truck's values and handed over for publishing, which can finish
 * later in background tasks. The tests therefore wait before they compare payloads with log lines.
 * The last test adds spells without signal, in which alarms are buffered.
 */
#include "core/service/events/alarms.h"

#include <gtest/gtest.h>

#include "tests/support/fake_publisher.h"
#include "tests/support/truck_parts.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::FakePublisher;

class AlarmsTest : public ::testing::Test {
 protected:
  // Publishing may still be going on when a test body ends. Waiting here, while the members are
  // still alive, lets late tasks finish first.
  ~AlarmsTest() override {
    EXPECT_TRUE(parts_.publishTasks.waitFor(5s));
  }
  void setAlarms(const std::string& json) {
    auto set = parseEventTemplates(json);
    // A failed assertion leaves just this helper, and the calling test goes on with the templates
    // it had.
    ASSERT_TRUE(set.ok()) << set.error().message();
    parts_.templates.alarm = std::move(set).value();
  }
  std::vector<nlohmann::json> run() {
    auto t = newTruck(4, std::make_shared<const RouteList>(), publisher_, 10, "route2", "C", "孙七");
    t->OrderId = "MO1";
    t->Waybill = "PAC000000002";
    t->Vin = "LHGCM82633A000002";
    parts_.loop.run(sendAbnormalEvents(events_, *t));
    const size_t handed = parts_.captured.countLines("卡车 4 正在发送异常状态事件 ");
    // The loop can end before the alarms handed over have arrived, so this polls for up to 500 ×
    // 10 ms = 5 s. If some are still absent, the shorter result fails the callers' size checks.
    for (int i = 0; i < 500 && publisher_->payloads("vehicle/sim/alarm").size() < handed; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::vector<nlohmann::json> out;
    for (const auto& text : publisher_->payloads("vehicle/sim/alarm")) out.push_back(nlohmann::json::parse(text));
    return out;
  }
  testing::TruckParts parts_;
  // Built from parts_, which must be declared above it, and before a test sets its templates and
  // timings there; the tests rely on those later changes being seen.
  const EventContext events_ = parts_.events();
  std::shared_ptr<FakePublisher> publisher_ = std::make_shared<FakePublisher>();
};

// Each pass logs two lines, which gives 1 + 50 × 2 + 1 = 102, with pass 50 starting at index 1 +
// 49 × 2 = 99. The run must take less than one alarmPause, so passes that publish nothing don't
// pause.
TEST_F(AlarmsTest, WithoutType12EveryPassLogsAndNothingIsPublished) {
  setAlarms(R"({"11":[{"状态":"离线"}]})");
  const auto t0 = std::chrono::steady_clock::now();
  parts_.timings.alarmPause = 1s;
  EXPECT_TRUE(run().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  const auto lines = parts_.captured.lines();
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_EQ(lines.front(), "卡车 4 开始发送50条异常状态事件");
  EXPECT_TRUE(lines[1].starts_with("卡车 4 第 1 条异常状态: "));
  EXPECT_EQ(lines[2], "卡车 4 没有定义事件类型 '12' 对应的司机状态事件");
  EXPECT_TRUE(lines[99].starts_with("卡车 4 第 50 条异常状态: "));
  EXPECT_EQ(lines.back(), "卡车 4 完成发送50条异常状态事件");
}

// Matching is exact: the status with a trailing blank, the number and the null entry match
// nothing. A template's own fields survive beside the truck's values.
TEST_F(AlarmsTest, OnlyMatchingStatusesArePublishedFirstTemplateWins) {
  setAlarms(R"({"12":[{"状态":"离线","which":"first","msg":"蒙K123ER","pos":[1,2],"货箱编号":"B"},
                      {"状态":"离线","which":"second"},{"状态":"犯困"},{"状态":"离线 "},{"状态":5},null]})");
  const auto alarms = run();
  const size_t handed = parts_.captured.countLines("卡车 4 正在发送异常状态事件 ");
  const size_t missing = parts_.captured.countLines("卡车 4 未找到与状态 '");
  EXPECT_EQ(handed + missing, 50u);
  EXPECT_GT(handed, 0u);
  EXPECT_GT(missing, 0u);
  ASSERT_EQ(alarms.size(), handed);
  for (const auto& a : alarms) {
    const std::string status = a["状态"];
    ASSERT_TRUE(status == "离线" || status == "犯困") << status;
    if (status == "离线") {
      EXPECT_EQ(a["which"], "first");
      EXPECT_EQ(a["msg"], "蒙K123ER");
      EXPECT_EQ(a["pos"], nlohmann::json({1, 2}));
      EXPECT_EQ(a["货箱编号"], "B");
    }
    EXPECT_EQ(a["里程"], 100.0);
    EXPECT_EQ(a["速度"], 60.0);
    EXPECT_EQ(a["位置"], "北京");
    EXPECT_EQ(a["车辆状态"], "ACC正常");
    EXPECT_EQ(a["司机"], "孙七");
    EXPECT_EQ(a["车牌"], "蒙K123ER");
    EXPECT_EQ(a["vin"], "LHGCM82633A000002");
    EXPECT_EQ(a["订单"], "MO1");
    EXPECT_EQ(a["运单"], "PAC000000002");
  }
  EXPECT_TRUE(parts_.captured.waitForLine("报警事件 VIN LHGCM82633A000002 发布成功: {", 5s));
}

TEST_F(AlarmsTest, HandOverLineCarriesTheEventTextAndCountsFromOne) {
  setAlarms(R"({"12":[{"状态":"离线"},{"状态":"犯困"},{"状态":"车道偏离"},{"状态":"停车"},{"状态":"抽烟"}]})");
  EXPECT_EQ(run().size(), 50u);
  // The blank before the 1 keeps this from matching 11 or 21. All drawn statuses have templates
  // here, so the numbers run from 1 to 50.
  EXPECT_EQ(parts_.captured.countLines("卡车 4 正在发送异常状态事件 1: map[endtime:"), 1u);
  EXPECT_EQ(parts_.captured.countLines("卡车 4 正在发送异常状态事件 50: map["), 1u);
  EXPECT_EQ(parts_.captured.countLines(" 里程:100]"), 50u);
}

}  // namespace
}  // namespace uvivi

namespace uvivi {
namespace {

// In an offline spell a truck keeps its alarms and sends them, in their
// order, once back; a full buffer drops the oldest; every alarm sent is
// counted by its status.
TEST(AlarmsInADeadZoneTest, AlarmsMadeOfflineAreSentInOrderOnceBackOrLostToAFullBuffer) {
  // 1200 is more than the 50 alarms of a run, so nothing can be dropped; 5 overflows in an offline
  // spell of about 10 pauses.
  for (const int64_t bufferMax : {1200, 5}) {
    SCOPED_TRACE(bufferMax);
    testing::TruckParts parts;
    auto set = parseEventTemplates(R"({"12":[{"状态":"离线"},{"状态":"犯困"},{"状态":"车道偏离"},{"状态":"停车"},
                                              {"状态":"抽烟"}]})");
    ASSERT_TRUE(set.ok());
    parts.templates.alarm = std::move(set).value();
    const EventContext events = parts.events();
    auto publisher = std::make_shared<testing::FakePublisher>();
    auto t = newTruck(4, std::make_shared<const RouteList>(), publisher, 10, "route2", "C", "孙七");
    // Spells of 3 alarm pauses online and 10 offline, on average.
    const double pause = static_cast<double>(parts.timings.alarmPause.count()) / 1e9;
    Scenario scenario;
    scenario.signalLoss = SignalLoss{3 * pause, 10 * pause, true, bufferMax};
    t->faults = std::make_unique<DeviceFaults>(std::make_shared<const Scenario>(scenario), 3, &parts.metrics, t->view,
                                               Instant{}, parts.timings.positionPause);
    parts.loop.run(sendAbnormalEvents(events, *t));
    ASSERT_TRUE(parts.publishTasks.waitFor(5s));
    const FaultCounts& counts = t->faults->counts();
    const uint64_t replayed = counts[static_cast<size_t>(FaultKind::kReplayed)];
    const uint64_t dropped = counts[static_cast<size_t>(FaultKind::kDroppedOffline)];
    const uint64_t kept = t->faults->kept();
    const auto sent = publisher->payloads("vehicle/sim/alarm");
    EXPECT_GT(replayed, 0u);
    // Each alarm ends in one place: published, lost to the full buffer, or still kept because the
    // run ended before it could be sent.
    EXPECT_EQ(sent.size() + dropped + kept, 50u);
    EXPECT_EQ(bufferMax == 5 ? dropped > 0 : dropped == 0, true) << dropped;
    // The statuses, in the order they were drawn, of the alarms not lost.
    std::vector<std::string> drawn;
    for (const std::string& line : parts.captured.lines()) {
      const std::string head = "卡车 4 第 ";
      if (line.starts_with(head) && line.find(" 条异常状态: ") != std::string::npos) {
        drawn.push_back(line.substr(line.find(": ") + 2));
      }
    }
    ASSERT_EQ(drawn.size(), 50u);
    std::vector<std::string> arrived;
    for (const std::string& text : sent) arrived.push_back(nlohmann::json::parse(text)["状态"]);
    // What arrived is what was drawn with the lost ones taken out: in order.
    size_t at = 0;
    // With drawn A B A C and arrived A C, A takes index 0 and C skips ahead to 3. Statuses repeat,
    // so this proves a possible order, not which of two equal alarms was lost.
    for (const std::string& status : arrived) {
      while (at < drawn.size() && drawn[at] != status) ++at;
      ASSERT_LT(at, drawn.size()) << "out of order";
      ++at;
    }
    // Dropped and still buffered alarms must not be counted, so the total is compared with the
    // payloads, not with 50.
    uint64_t counted = 0;
    for (const auto& n : parts.metrics.alarmsPublished) counted += n.load();
    EXPECT_EQ(counted, sent.size());
  }
}

}  // namespace
}  // namespace uvivi
