/*
 * Runs sendAllEvents over JSON event templates and checks what reaches the topic
 * "vehicle/sim/event", once through a real broker and otherwise through a fake publisher. A test
 * installs its templates, builds a truck whose fleet index picks the template set, and runs the
 * coroutine on the shared loop. Messages and log lines can arrive after that run returns, so the
 * checks wait for them with a time limit.
 */
#include "core/service/events/business_events.h"

#include <gtest/gtest.h>

#include "tests/support/fake_publisher.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/truck_parts.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::FakePublisher;

class BusinessEventsTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so publish tasks get up to 5 s to finish while
  // parts_ still exists.
  ~BusinessEventsTest() override {
    EXPECT_TRUE(parts_.publishTasks.waitFor(5s));
  }
  std::unique_ptr<Truck> makeTruck(PublisherPtr client, size_t fleet = 0) {
    auto t = newTruck(3, std::make_shared<const RouteList>(RouteList{{110.5, 40.25, 0}, {111, 41, 0}}),
                      std::move(client), 32.5, "route1", "TMD-7", "赵六", fleet);
    t->OrderId = "MO9";
    t->Waybill = "PAC000000004";
    t->Vin = "LHGCM82633A000004";
    return t;
  }
  // Replaces the whole fleet list, so the parsed set becomes fleet 0; further fleets must be added
  // after this call. A failed ASSERT leaves only this helper, not the calling test.
  void setTemplates(const std::string& json) {
    auto set = parseEventTemplates(json);
    ASSERT_TRUE(set.ok()) << set.error().message();
    parts_.templates.fleets = {std::move(set).value()};
  }
  // Polls for at most 500 * 10 ms = 5 s and returns whatever is there, which may be fewer than n;
  // callers check the size before indexing.
  std::vector<nlohmann::json> waitForEvents(const FakePublisher& p, size_t n) {
    for (int i = 0; i < 500 && p.payloads("vehicle/sim/event").size() < n; ++i) std::this_thread::sleep_for(10ms);
    std::vector<nlohmann::json> out;
    for (const auto& text : p.payloads("vehicle/sim/event")) out.push_back(nlohmann::json::parse(text));
    return out;
  }
  testing::TruckParts parts_;
  // Built from parts_, so it must be declared after it. Tests change templates and timings later
  // and expect the run to see them.
  const EventContext events_ = parts_.events();
};

TEST_F(BusinessEventsTest, SequenceFollowsTypeOrderAgainstARealBroker) {
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  // The keys are out of order on purpose: sorted as text, "11" would come before "3", but the
  // expected order is 0, 3, 11.
  setTemplates(R"({"11":[{"n":"d"}],"3":[{"n":"b"},{"n":"c","t":"<&>"}],"0":[{"n":"a"}],"12":[{"n":"alarm"}]})");
  {
    auto client = parts_.connect(broker.host());
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto t = makeTruck(client.value());
    parts_.loop.run(sendAllEvents(events_, *t));
  }
  // Types 0 to 11 are looked up; 0, 3 and 11 have templates, which leaves 12 - 3 = 9 reported
  // missing. Type 12 is neither sent nor reported.
  EXPECT_EQ(parts_.captured.countLines("卡车 3 没有事件类型 "), 9u);
  EXPECT_EQ(parts_.captured.countLines("卡车 3 没有事件类型 12"), 0u);
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/event", 4, 10s));
  std::vector<std::string> names;
  for (const auto& text : subscriber.payloads("vehicle/sim/event")) names.push_back(nlohmann::json::parse(text)["n"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Checks the raw text of "c", because parsing would decode the escapes and hide them.
  EXPECT_NE(subscriber.payloads("vehicle/sim/event")[2].find(R"("t":"\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_TRUE(parts_.captured.waitForLine("事件 VIN LHGCM82633A000004 发布成功: {", 5s));
  // The client handle and the truck went out of scope with the block above, so the broker clients
  // can finish.
  EXPECT_TRUE(parts_.brokerClients.waitFor(10s));
}

TEST_F(BusinessEventsTest, FillInRules) {
  setTemplates(R"({"0":[
    {"k":"none"},
    {"k":"text","pos":"here","货箱编号":null,"净重吨数":"heavy","提煤单":1},
    {"k":"obj","pos":{"x":1}},
    {"k":"three","pos":[0,0,7]},
    {"k":"short","pos":[9]},
    {"k":"msg","msg":"蒙K123ER 到达 蒙K123ER"},
    {"k":"nummsg","msg":5}
  ]})");
  auto publisher = std::make_shared<FakePublisher>();
  auto t = makeTruck(publisher);
  // Differs from the plate written in the "msg" template, so the replacement shows, at both places
  // in the text.
  t->CarPlate = "京A12345";
  parts_.loop.run(sendAllEvents(events_, *t));
  const auto events = waitForEvents(*publisher, 7);
  ASSERT_EQ(events.size(), 7u);
  std::map<std::string, nlohmann::json> byKind;
  for (const auto& e : events) byKind[e["k"]] = e;
  for (const auto& [kind, e] : byKind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(e["车牌"], "京A12345");
    EXPECT_EQ(e["司机"], "赵六");
    EXPECT_EQ(e["vin"], "LHGCM82633A000004");
    EXPECT_EQ(e["订单"], "MO9");
    EXPECT_EQ(e["运单"], "PAC000000004");
    EXPECT_TRUE(e.contains("starttime") && e.contains("endtime") && e.contains("time"));
  }
  // Cargo fields and the position are filled in only where the template has the key; its old value
  // may be null, text or a number.
  EXPECT_FALSE(byKind["none"].contains("货箱编号"));
  EXPECT_FALSE(byKind["none"].contains("pos"));
  EXPECT_EQ(byKind["text"]["pos"], "here");
  EXPECT_EQ(byKind["text"]["货箱编号"], "TRA1205B");
  EXPECT_EQ(byKind["text"]["净重吨数"], 32.5);
  EXPECT_EQ(byKind["text"]["提煤单"], "TMD-7");
  EXPECT_EQ(byKind["obj"]["pos"], nlohmann::json({{"x", 1}}));
  // The first two elements become the route's first point and the third stays: [0,0,7] gives
  // [110.5,40.25,7]. The one-element array grows to two.
  EXPECT_EQ(byKind["three"]["pos"], nlohmann::json({110.5, 40.25, 7}));
  EXPECT_EQ(byKind["short"]["pos"], nlohmann::json({110.5, 40.25}));
  EXPECT_EQ(byKind["msg"]["msg"], "京A12345 到达 京A12345");
  EXPECT_EQ(byKind["nummsg"]["msg"], 5);
}

TEST_F(BusinessEventsTest, PublishedTimeIsTakenAfterTheWait) {
  // Longer than one second, so the two time texts differ even if they hold whole seconds only.
  parts_.timings.eventPublishDelay = 1100ms;
  parts_.timings.eventPublishDelayStep = 0ms;
  setTemplates(R"({"0":[{"k":"late"}]})");
  auto publisher = std::make_shared<FakePublisher>();
  auto t = makeTruck(publisher);
  parts_.loop.run(sendAllEvents(events_, *t));
  const auto events = waitForEvents(*publisher, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GT(events[0]["time"].get<std::string>(), events[0]["starttime"].get<std::string>());
}

TEST_F(BusinessEventsTest, AFleetWithoutTemplatesAndNullTemplatesPublishNothing) {
  setTemplates(R"({"0":[null]})");
  auto publisher = std::make_shared<FakePublisher>();
  parts_.templates.fleets.push_back(std::nullopt);  // a fleet without a template file
  // Fleet 0 now holds a null template, fleet 1 no set and fleet 2 an empty set. Only the empty set
  // reports its 12 missing types.
  parts_.templates.fleets.push_back(EventTemplateSet{});
  auto withoutFile = makeTruck(publisher, 1);
  parts_.loop.run(sendAllEvents(events_, *withoutFile));
  EXPECT_EQ(parts_.captured.countLines("卡车 3 没有事件类型 "), 0u);
  auto emptyFile = makeTruck(publisher, 2);
  parts_.loop.run(sendAllEvents(events_, *emptyFile));
  EXPECT_EQ(parts_.captured.countLines("卡车 3 没有事件类型 "), 12u);
  const auto t0 = std::chrono::steady_clock::now();
  parts_.timings.eventPause = 2s;  // a skipped copy does not pause
  auto t = makeTruck(publisher);
  parts_.loop.run(sendAllEvents(events_, *t));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(parts_.captured.countLines("Error unmarshaling cloned event: "), 1u);
  // Absence cannot be polled for, so a stray publication gets a short time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(publisher->messages().empty());
}

TEST_F(BusinessEventsTest, FailedPublicationIsLogged) {
  setTemplates(R"({"0":[{"k":1}]})");
  auto publisher = std::make_shared<FakePublisher>();
  publisher->setFailure("The client is not currently connected.");
  auto t = makeTruck(publisher);
  parts_.loop.run(sendAllEvents(events_, *t));
  EXPECT_TRUE(parts_.captured.waitForLine(
      "事件 VIN LHGCM82633A000004 发布 MQTT 消息失败: The client is not currently connected.", 5s));
}

}  // namespace
}  // namespace uvivi
