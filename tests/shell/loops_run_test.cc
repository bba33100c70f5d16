// Runs whose trucks are spread over several event loops, checked from the
// broker's and a subscriber's side: every loop gets its trucks and a broker
// client of its own, a change of speed and a stop reach every truck, the
// numbers stay unique and the counts add up; and a seeded run publishes the
// same records whatever the number of loops.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/in_process_service.h"
#include "tests/support/telemetry_record.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

constexpr size_t kWaybillField = 26;
constexpr const char* kDataTopic = "vehicle/sim/data";

// The telemetry records a subscriber got, by vehicle.
std::map<std::string, std::vector<nlohmann::json>> recordsByVehicle(const testing::TestSubscriber& subscriber) {
  std::map<std::string, std::vector<nlohmann::json>> out;
  for (const std::string& payload : subscriber.payloads(kDataTopic)) {
    if (auto record = testing::telemetryRecord(payload)) out[(*record)[testing::kVehicleIdField]].push_back(*record);
  }
  return out;
}

// Whether the subscriber got at least `each` records of every one of
// `trucks` vehicles, and of no other.
bool everyTruckPublished(const testing::TestSubscriber& subscriber, size_t trucks, size_t each) {
  const auto records = recordsByVehicle(subscriber);
  for (const auto& [vehicle, list] : records) {
    if (list.size() < each) return false;
  }
  return records.size() == trucks;
}

// The value of the first sample of `name` in a metrics text.
double metricValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name);
  if (at == std::string::npos) return -1;
  const size_t end = text.find('\n', at + 1);
  const std::string line = text.substr(at + 1, end - at - 1);
  return std::stod(line.substr(line.rfind(' ') + 1));
}

struct LoopsCase {
  int loops;
  bool connectionPerTruck;
};

class LoopsRunTest : public ::testing::TestWithParam<LoopsCase> {};

TEST_P(LoopsRunTest, EveryLoopCarriesItsTrucksAndASpeedChangeAndAStopReachThemAll) {
  const LoopsCase c = GetParam();
  constexpr int kTrucks = 9;
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  testing::InProcessService service(broker, testing::InProcessService::Data::kSample, 0, [&](Settings& s) {
    s.loops = c.loops;
    s.connectionPerTruck = c.connectionPerTruck;
    s.logRecords = false;
  });
  // A pause of a minute after every record: only a change of speed that
  // reaches a truck's loop lets it publish again within the test's waits.
  service.state.timings.positionPause = 60s;
  ASSERT_EQ(service.state.run.loops(), static_cast<size_t>(c.loops));
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  auto started = client.Post("/start", testing::InProcessService::startBody(kTrucks, 0.05), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(waitUntil([&] { return recordsByVehicle(subscriber).size() == kTrucks; }, 30s));

  auto speed = client.Post("/setSpeed", R"({"multiplier":6000})", "application/json");
  ASSERT_TRUE(speed && speed->status == 200);
  // 10 ms pauses now: every truck publishes on.
  EXPECT_TRUE(waitUntil([&] { return everyTruckPublished(subscriber, kTrucks, 5); }, 20s));

  const auto records = recordsByVehicle(subscriber);
  std::set<std::string> waybills;
  for (const auto& [vehicle, list] : records) waybills.insert(list.front()[kWaybillField].get<std::string>());
  EXPECT_EQ(records.size(), static_cast<size_t>(kTrucks));  // a VIN each
  EXPECT_EQ(waybills.size(), static_cast<size_t>(kTrucks));

  // Back to a minute per pause: a stop that missed a loop would wait for it.
  speed = client.Post("/setSpeed", R"({"multiplier":1})", "application/json");
  ASSERT_TRUE(speed && speed->status == 200);
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = client.Post("/stop", "", "text/plain");
  ASSERT_TRUE(stopped && stopped->status == 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(service.state.run.truckTaskCount(), 0);  // the stop returned after the last truck
  EXPECT_TRUE(service.state.fleet.trucks().empty());

  const std::string metrics = client.Get("/metrics")->body;
  const double published = metricValue(metrics, "uvivi_messages_published_total{topic=\"vehicle/sim/data\"}");
  EXPECT_TRUE(waitUntil([&] { return static_cast<double>(subscriber.count(kDataTopic)) == published; }, 10s))
      << subscriber.count(kDataTopic) << " of " << published;

  if (!c.connectionPerTruck) {
    // A client of its own on every loop, with one number and the loop's index.
    std::set<std::string> ids;
    for (const auto& [id, user] : broker.clientsSeen()) {
      if (id.starts_with("DevUviviService_")) ids.insert(id);
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(c.loops));
    const std::regex form(c.loops == 1 ? "DevUviviService_[0-9]+" : "DevUviviService_[0-9]+-[0-9]+");
    std::set<std::string> loops;
    for (const std::string& id : ids) {
      EXPECT_TRUE(std::regex_match(id, form)) << id;
      if (c.loops > 1) loops.insert(id.substr(id.rfind('-') + 1));
    }
    if (c.loops > 1) {
      EXPECT_EQ(loops.size(), static_cast<size_t>(c.loops));
    }
  }
  EXPECT_TRUE(service.state.run.waitUntilIdle(20s));
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopsRunTest,
                         ::testing::Values(LoopsCase{1, false}, LoopsCase{2, false}, LoopsCase{7, false},
                                           LoopsCase{3, true}),
                         [](const ::testing::TestParamInfo<LoopsCase>& param) {
                           return std::to_string(param.param.loops) + "Loops" +
                                  (param.param.connectionPerTruck ? "PerTruck" : "Shared");
                         });

// Connections leave from the source addresses in turn: a loop's shared
// client from the address of its index, a truck's own from that of its id.
TEST(SourceAddressesTest, TheBrokerSeesConnectionsFromEveryAddress) {
  for (const bool perTruck : {false, true}) {
    SCOPED_TRACE(perTruck ? "per truck" : "shared");
    testing::TestBroker broker;
    testing::InProcessService service(broker, testing::InProcessService::Data::kSample, 0, [&](Settings& s) {
      s.loops = 2;
      s.connectionPerTruck = perTruck;
      s.sourceAddresses = {"127.0.0.2", "127.0.0.3"};
      s.logRecords = false;
    });
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(30, 0);
    auto started = client.Post("/start", testing::InProcessService::startBody(4, 0.05), "application/json");
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no reply");
    // Shared: the two loops' clients; per truck: the start's check and four trucks.
    const size_t expected = perTruck ? 5 : 2;
    EXPECT_TRUE(waitUntil([&] { return broker.clientAddressesSeen().size() >= expected; }, 20s));
    const std::vector<std::string> from = broker.clientAddressesSeen();
    EXPECT_EQ(std::set<std::string>(from.begin(), from.end()), (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
    client.Post("/stop", "", "text/plain");
    EXPECT_TRUE(service.state.run.waitUntilIdle(20s));
  }
}

// The nodes of a cluster: loop i's client goes to host i, truck k's own
// connection to host k − 1 (both in turn), and each broker gets their
// records; a start with a host that does not answer is refused, naming it.
TEST(BrokerHostsTest, EachBrokerGetsItsLoopsClientsOrItsTrucksAndAnAbsentOneRefusesTheStart) {
  for (const bool perTruck : {false, true}) {
    SCOPED_TRACE(perTruck ? "per truck" : "shared");
    testing::TestBroker first, second;
    testing::TestSubscriber onFirst(first.host()), onSecond(second.host());
    testing::InProcessService service(first, testing::InProcessService::Data::kSample, 0, [&](Settings& s) {
      s.loops = 2;
      s.connectionPerTruck = perTruck;
      s.hosts = {{first.host(), 1883}, {second.host(), 1883}};
      s.logRecords = false;
    });
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(30, 0);
    auto started = client.Post("/start", testing::InProcessService::startBody(4, 0.05), "application/json");
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no reply");
    // Two trucks' records on each: shared, the two of each loop; per truck, odd ids and even ids.
    EXPECT_TRUE(waitUntil([&] {
      return recordsByVehicle(onFirst).size() == 2 && recordsByVehicle(onSecond).size() == 2;
    }, 20s));
    if (!perTruck) {
      const auto idsOf = [](const testing::TestBroker& broker) {
        std::vector<std::string> ids;
        for (const auto& [id, user] : broker.clientsSeen()) {
          if (id.starts_with("DevUviviService_")) ids.push_back(id);  // not the subscriber
        }
        return ids;
      };
      ASSERT_EQ(idsOf(first).size(), 1u);
      ASSERT_EQ(idsOf(second).size(), 1u);
      EXPECT_TRUE(idsOf(first).front().ends_with("-0")) << idsOf(first).front();
      EXPECT_TRUE(idsOf(second).front().ends_with("-1")) << idsOf(second).front();
    }
    client.Post("/stop", "", "text/plain");
    EXPECT_TRUE(service.state.run.waitUntilIdle(20s));

    // The second node gone: the start says which one does not answer.
    second.stop();
    auto refused = client.Post("/start", testing::InProcessService::startBody(4, 0.05), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(refused->body.starts_with("无法连接MQTT: " + second.host() + ":1883: ")) << refused->body;
  }
}

// A loop kept busy makes its trucks' pauses end late: its lag histogram
// shows it, the log says so once and says again when it has caught up; the
// busy share of every loop is shown. One loop shows none of it.
TEST(LoopFiguresTest, ABlockedLoopShowsItsLagAndIsLoggedOnceUntilItCatchesUp) {
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  testing::InProcessService service(
      broker, testing::InProcessService::Data::kSample, 0,
      [&](Settings& s) {
        s.loops = 2;
        s.logRecords = false;
      },
      [](Timings& t) {
        t.loopWindow = 1s;
        t.positionPause = 100ms;
      });
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  auto started = client.Post("/start", testing::InProcessService::startBody(4, 0.05), "application/json");
  ASSERT_TRUE(started && started->status == 200);
  ASSERT_TRUE(waitUntil([&] { return everyTruckPublished(subscriber, 4, 3); }, 20s));

  // Loop 1 blocked for 300 ms: its two trucks' pauses end that much late.
  asio::post(service.state.moreLoops.front()->executor(), [] { std::this_thread::sleep_for(300ms); });
  ASSERT_TRUE(service.log.waitFor([](const std::string& l) { return l.starts_with("事件循环 1 跟不上: "); }, 10s));
  ASSERT_TRUE(service.log.waitFor([](const std::string& l) { return l.starts_with("事件循环 1 已跟上: "); }, 10s));
  EXPECT_EQ(service.log.countLines("事件循环 0 跟不上"), 0u);

  const std::string metrics = client.Get("/metrics")->body;
  const double count = metricValue(metrics, "uvivi_loop_lag_seconds_count{loop=\"1\"}");
  const double onTime = metricValue(metrics, "uvivi_loop_lag_seconds_bucket{loop=\"1\",le=\"0.1\"}");
  EXPECT_GT(count, 0);
  EXPECT_LT(onTime, count);  // some ended more than 100 ms late
  for (const char* loop : {"0", "1"}) {
    const double busy = metricValue(metrics, std::string("uvivi_loop_busy_ratio{loop=\"") + loop + "\"}");
    EXPECT_GE(busy, 0) << loop;
    EXPECT_LE(busy, 1) << loop;
  }
  EXPECT_NE(metrics.find(",loops=\"2\"}"), std::string::npos);  // on uvivi_build_info
  client.Post("/stop", "", "text/plain");
  EXPECT_TRUE(service.state.run.waitUntilIdle(20s));

  testing::InProcessService one(broker, testing::InProcessService::Data::kSample, 1);
  testing::HttpClient oneClient("127.0.0.1", one.port());
  EXPECT_EQ(oneClient.Get("/metrics")->body.find("uvivi_loop_"), std::string::npos);
}

// The records of a seeded run of four trucks, each without its time stamp,
// by vehicle: its first `perTruck`.
std::map<std::string, std::vector<std::string>> seededRecords(int loops, int portOffset) {
  constexpr size_t perTruck = 20;
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  testing::InProcessService service(broker, testing::InProcessService::Data::kSample, portOffset, [&](Settings& s) {
    s.loops = loops;
    s.seed = 7;
    s.logRecords = false;
  });
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  auto started = client.Post("/start", testing::InProcessService::startBody(4, 0.05), "application/json");
  EXPECT_TRUE(started && started->status == 200);
  EXPECT_TRUE(waitUntil([&] { return everyTruckPublished(subscriber, 4, perTruck); }, 30s));
  client.Post("/stop", "", "text/plain");
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [vehicle, list] : recordsByVehicle(subscriber)) {
    for (size_t i = 0; i < perTruck && i < list.size(); ++i) {
      list[i].erase(testing::kDataTimeField);
      out[vehicle].push_back(list[i].dump());
    }
  }
  EXPECT_TRUE(service.state.run.waitUntilIdle(20s));
  return out;
}

TEST(SeededLoopsTest, TheSameTruckPublishesTheSameRecordsOnOneLoopAndOnFour) {
  const auto one = seededRecords(1, 0);
  const auto four = seededRecords(4, 1);
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(four, one);
}

}  // namespace
}  // namespace uvivi
