// Four shards of the whole executable on one machine (four listen
// addresses) against one broker, started by one devuvivictl start: their
// trucks never share an id, a VIN or a waybill, the broker carries what
// their /metrics count, and they begin together.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/ctl/commands.h"
#include "tests/support/http_client.h"
#include "tests/support/service_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/test_subscriber.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ServiceProcess;
using testing::TempDir;

constexpr int kShards = 4;
constexpr int kFirstPort = 8211;

// Runs the control tool inside the test process. Its arguments become devuvivictl, a --target for
// each shard on ports 8211 to 8214, then args; out receives the standard output followed by the
// error output.
int control(std::vector<std::string> args, std::string* out = nullptr) {
  std::vector<std::string> all = {"devuvivictl"};
  for (int i = 0; i < kShards; ++i) {
    all.push_back("--target");
    all.push_back(fmt::format("http://127.0.0.1:{}", kFirstPort + i));
  }
  all.insert(all.end(), args.begin(), args.end());
  std::vector<const char*> argv;
  // The pointers lead into the strings of all, so all must not change from here on.
  for (const auto& a : all) argv.push_back(a.c_str());
  std::ostringstream o, e;
  // The last argument answers null to each name it is asked for, so variables set on the machine
  // do not come in through it.
  const int status = ctl::runControl(static_cast<int>(argv.size()), argv.data(), o, e, [](const char*) -> const char* {
    return nullptr;
  });
  if (out) *out = o.str() + e.str();
  return status;
}

// The sample must begin a line and be followed by a blank; the two extra characters skipped are
// the line break before it and that blank. Returns -1 if no line matches.
double metric(const std::string& text, const std::string& sample) {
  const size_t at = text.find("\n" + sample + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + sample.size() + 2));
}

TEST(ServiceShardsTest, FourShardsStartedTogetherNumberTheirTrucksApart) {
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<ServiceProcess>> shards;
  for (int i = 0; i < kShards; ++i) {
    auto dir = std::make_unique<TempDir>();
    testing::writeSampleData(*dir);
    // Every pass of the alarms finds its template, so every truck takes
    // the same time before its first record.
    dir->write("data/keloTemplateAlarm.json",
               R"({"12":[{"状态":"离线"},{"状态":"犯困"},{"状态":"车道偏离"},{"状态":"停车"},{"状态":"抽烟"}]})");
    dir->write("config/broker.json", R"({"host":")" + broker.host() + R"("})");
    // Doubled braces are literal ones for fmt. The files share seed 5 and differ only in the
    // index, so distinct trucks have to come from the index.
    dir->write("config/service.json",
               fmt::format(R"({{"shard":{{"index":{},"count":{}}},"log_records":false,"scale_preparation":true,"seed":5}})",
                           i, kShards));
    shards.push_back(ServiceProcess::startAndWait(
        dir->path(), ServiceProcess::Launch{{"--listen", fmt::format("127.0.0.1:{}", kFirstPort + i)}, {}, kFirstPort + i}));
    dirs.push_back(std::move(dir));
  }
  std::string out;
  ASSERT_EQ(control({"speed", "100"}, &out), 0) << out;
  // Each shard gets three trucks, so twelve in all are expected below.
  ASSERT_EQ(control({"start", "--trucks", "3", "--from", "2020-01-01 00:00:00", "--to", "2030-01-01 00:00:00", "--order",
                     "MO1", "--pickup", "C1", "--load", "30", "--frequency", "0.000001"},
                    &out),
            0)
      << out;
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 200 * kShards, 60s));
  ASSERT_EQ(control({"stop"}, &out), 0) << out;

  // By the record's own fields: vehicle_id, vin, waybill.
  std::map<std::string, std::pair<std::string, std::string>> trucks;
  std::map<int, std::chrono::steady_clock::time_point> firstOfShard;
  for (const auto& m : subscriber.messages()) {
    if (m.topic != "vehicle/sim/data") continue;
    const Json record = Json::parse(m.payload);
    const std::string id = record[22].is_string() ? record[22].get<std::string>() : record[22].dump();
    const std::pair<std::string, std::string> identity{record[25].get<std::string>(), record[26].get<std::string>()};
    const auto [it, added] = trucks.emplace(id, identity);
    EXPECT_EQ(it->second, identity) << "truck " << id << " with two identities";
    // Truck-7 gives 7, and (7 - 1) % 4 = 2 names its shard, since shard i hands out i + 1, i + 5,
    // i + 9.
    const int number = std::stoi(id.substr(id.find_first_of("0123456789")));
    const int shard = (number - 1) % kShards;
    if (!firstOfShard.count(shard)) firstOfShard[shard] = m.received;
  }
  EXPECT_EQ(trucks.size(), static_cast<size_t>(3 * kShards));
  std::set<std::string> vins, waybills;
  for (const auto& [id, identity] : trucks) {
    // insert() reports false for a value already present, so a VIN or waybill shared by two trucks
    // fails here.
    EXPECT_TRUE(vins.insert(identity.first).second) << identity.first;
    EXPECT_TRUE(waybills.insert(identity.second).second) << identity.second;
  }
  // Shows that no shard stayed silent, and guards earliest and latest below, which would be end
  // iterators on an empty map.
  ASSERT_EQ(firstOfShard.size(), static_cast<size_t>(kShards));
  const auto [earliest, latest] = std::minmax_element(firstOfShard.begin(), firstOfShard.end(),
                                                      [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_LT(latest->second - earliest->second, 100ms);

  // What the broker carried is what the shards count.
  for (const char* topic : {"vehicle/sim/data", "vehicle/sim/event", "vehicle/sim/alarm"}) {
    SCOPED_TRACE(topic);
    double counted = 0;
    for (int i = 0; i < kShards; ++i) {
      testing::HttpClient client("127.0.0.1", kFirstPort + i);
      const auto text = client.Get("/metrics");
      ASSERT_TRUE(text);
      // Read after the stop, so that the counters stand still while the four values are added.
      counted += metric(text->body, fmt::format("uvivi_messages_published_total{{topic=\"{}\"}}", topic));
    }
    ASSERT_TRUE(subscriber.waitForCount(topic, static_cast<size_t>(counted), 10s));
    // The wait before this ends as soon as enough messages are there. The pause lets surplus ones
    // arrive, so the equality fails on too many as well as on too few.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(static_cast<double>(subscriber.count(topic)), counted);
  }
}

}  // namespace
}  // namespace uvivi
