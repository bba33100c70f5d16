// A recorded run replayed: the same payloads on the same topics in each
// truck's order, faster by the multiplier; the run ends by itself after the
// last message and keeps a truth of its own; "replay_time": "now" moves only
// the time stamps; a start that names no replayable run is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "core/service/truck/replay_truck.h"
#include "core/service/truth/truth_log.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A message's truck, by the VIN its payload names.
std::string vinOf(const std::string& payload) {
  const Json p = Json::parse(payload, nullptr, false);
  if (p.is_array() && p.size() >= 2 && p[p.size() - 2].is_string()) return p[p.size() - 2];
  if (p.is_object() && p.contains("vin")) return p["vin"];
  return "";
}

using PerTruck = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;  // vin -> (topic, payload)

class ReplayRunTest : public ::testing::Test {
 protected:
  ReplayRunTest()
      : service_(broker_, testing::InProcessService::Data::kShipped, 0, [this](Settings& s) {
          s.seed = 7;
          s.logRecords = false;
          s.truthDir = files_.file("runs");
        }) {
    client_.set_read_timeout(60, 0);
  }

  // Records a run of `trucks` with `truth` until `records` telemetry
  // messages have arrived; its id.
  std::string record(const std::string& truth, int trucks, size_t records) {
    testing::TestSubscriber subscriber(broker_.host());
    std::string body = testing::InProcessService::startBody(trucks, 0.01);
    body.pop_back();
    body += ",\"truth\":" + truth + "}";
    EXPECT_EQ(client_.Post("/start", body, "application/json")->status, 200);
    EXPECT_TRUE(subscriber.waitForCount("vehicle/sim/data", records, 60s));
    EXPECT_EQ(client_.PostBodiless("/stop")->status, 200);
    std::string newest;
    for (const auto& entry : std::filesystem::directory_iterator(files_.file("runs"))) {
      const std::string name = entry.path().filename();
      if (!known_.contains(name)) newest = name;
    }
    known_.insert(newest);
    return newest;
  }

  // What the truth says each truck sent, in its order.
  PerTruck sentPerTruck(const std::string& id) {
    PerTruck out;
    auto lines = readTruthLines(files_.file("runs/" + id + "/truth.ndjson.zst"));
    EXPECT_TRUE(lines.ok());
    for (const auto& text : lines.value().lines) {
      const Json l = Json::parse(text);
      if (l["outcome"] != "published" && l["outcome"] != "replayed") continue;
      out[l["vin"]].emplace_back(l["topic"], l["payload"]);
    }
    return out;
  }

  static PerTruck perTruck(const testing::TestSubscriber& subscriber) {
    PerTruck out;
    for (const auto& m : subscriber.messages()) out[vinOf(m.payload)].emplace_back(m.topic, m.payload);
    return out;
  }

  bool running() { return client_.Get("/allStatus")->body.find(R"("is_running":true)") != std::string::npos; }

  testing::TempDir files_;
  testing::TestBroker broker_;
  testing::InProcessService service_;
  testing::HttpClient client_{"127.0.0.1", service_.port()};
  std::set<std::string> known_;
};

TEST_F(ReplayRunTest, AReplayAtTenTimesDeliversTheSamePayloadsInEachTrucksOrderAndEndsByItself) {
  const std::string recorded = record(R"({"payloads": true})", 2, 150);
  const PerTruck sent = sentPerTruck(recorded);
  ASSERT_EQ(sent.size(), 2u);

  testing::TestSubscriber subscriber(broker_.host());
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier": 10})", "application/json")->status, 200);
  const auto started = client_.Post("/start", R"({"replay": ")" + recorded + R"(", "truth": true})", "application/json");
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(started->body, "模拟已启动");
  // The run ends after its last message, without a stop.
  ASSERT_TRUE(testing::waitUntil([&] { return !running(); }, 60s));
  size_t total = 0;
  for (const auto& [vin, list] : sent) total += list.size();
  ASSERT_TRUE(testing::waitUntil([&] { return subscriber.messages().size() >= total; }, 10s));
  EXPECT_EQ(perTruck(subscriber), sent);
  EXPECT_TRUE(service_.log.waitForLine("回放完毕，停止模拟", 1s));

  // The replay is a run with a truth of its own, naming what it replayed.
  std::string replayDir;
  for (const auto& entry : std::filesystem::directory_iterator(files_.file("runs"))) {
    if (!known_.contains(entry.path().filename())) replayDir = entry.path();
  }
  ASSERT_FALSE(replayDir.empty());
  std::ifstream in(replayDir + "/run.json");
  const Json run = Json::parse(in);
  EXPECT_EQ(run["replay_of"], recorded);
  EXPECT_EQ(run["complete"], true);
  EXPECT_EQ(run["truth_lines"].get<size_t>(), total);
}

// In per-truck mode, on two loops, every replayed truck connects as a
// device of its own and sends what it recorded.
TEST_F(ReplayRunTest, InPerTruckModeEachReplayedTruckHasAConnectionOfItsOwn) {
  const std::string recorded = record(R"({"payloads": true})", 3, 60);
  const PerTruck sent = sentPerTruck(recorded);
  testing::InProcessService devices(broker_, testing::InProcessService::Data::kShipped, 1, [this](Settings& s) {
    s.logRecords = false;
    s.truthDir = files_.file("runs");
    s.connectionPerTruck = true;
    s.loops = 2;
  });
  testing::HttpClient client("127.0.0.1", devices.port());
  client.set_read_timeout(60, 0);
  testing::TestSubscriber subscriber(broker_.host());
  const size_t clientsBefore = broker_.clientsSeen().size();
  ASSERT_EQ(client.Post("/setSpeed", R"({"multiplier": 10})", "application/json")->status, 200);
  const auto started = client.Post("/start", R"({"replay": ")" + recorded + R"("})", "application/json");
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(testing::waitUntil(
      [&] { return client.Get("/allStatus")->body.find(R"("is_running":false)") != std::string::npos; }, 60s));
  size_t total = 0;
  for (const auto& [vin, list] : sent) total += list.size();
  ASSERT_TRUE(testing::waitUntil([&] { return subscriber.messages().size() >= total; }, 10s));
  EXPECT_EQ(perTruck(subscriber), sent);
  // The start's check of the broker, then one connection per truck.
  EXPECT_GE(broker_.clientsSeen().size() - clientsBefore, 1 + sent.size());
}

TEST_F(ReplayRunTest, ReplayTimeNowMovesOnlyTheTimeStamps) {
  const std::string recorded = record(R"({"payloads": true})", 1, 40);
  const PerTruck sent = sentPerTruck(recorded);
  testing::TestSubscriber subscriber(broker_.host());
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier": 10})", "application/json")->status, 200);
  std::this_thread::sleep_for(2s);  // so that the time stamps must move
  ASSERT_EQ(client_.Post("/start", R"({"replay": ")" + recorded + R"(", "replay_time": "now"})", "application/json")
                ->status,
            200);
  ASSERT_TRUE(testing::waitUntil([&] { return !running(); }, 60s));
  const PerTruck replayed = perTruck(subscriber);
  ASSERT_EQ(replayed.size(), 1u);
  const auto& original = sent.begin()->second;
  const auto& again = replayed.begin()->second;
  ASSERT_EQ(again.size(), original.size());
  size_t moved = 0;
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].first, original[i].first);
    // The same bytes but for time stamps later by a few seconds.
    bool matched = false;
    for (int64_t s = 0; s <= 120 && !matched; ++s) matched = shiftTimestamps(original[i].second, s) == again[i].second;
    EXPECT_TRUE(matched) << original[i].second << "\n" << again[i].second;
    moved += again[i].second != original[i].second ? 1 : 0;
  }
  EXPECT_GT(moved, again.size() / 2);
  EXPECT_EQ(shiftTimestamps(R"({"time":"2026-12-31 23:59:59","x":"2026-12-31 23:59:5","m":"\"2026-01-01 00:00:00"})", 1),
            R"({"time":"2027-01-01 00:00:00","x":"2026-12-31 23:59:5","m":"\"2026-01-01 00:00:00"})");
}

TEST_F(ReplayRunTest, AStartThatNamesNoReplayableRunIsRefused) {
  const std::string withoutPayloads = record("true", 1, 5);
  const struct {
    std::string body;
    std::string said;
  } cases[] = {
      {R"({"replay": "no-such-run"})", "replay: 未知的运行 no-such-run (运行记录目录 " + files_.file("runs") + ")"},
      {R"({"replay": "../runs"})", "replay 必须是运行记录目录下一次运行的 ID"},
      {R"({"replay": 7})", "replay 必须是运行记录目录下一次运行的 ID"},
      {R"({"replay": ")" + withoutPayloads + R"("})",
       "replay: 运行 " + withoutPayloads + " 的运行记录没有保存消息内容 (录制时需要 \"truth\": {\"payloads\": true})"},
      {R"({"replay": ")" + withoutPayloads + R"(", "replay_time": "later"})",
       "replay_time 必须是 \"original\" 或 \"now\""},
      {R"({"replay_time": "now"})", "replay_time 只能与 replay 一同给出"},
      {R"({"replay": ")" + withoutPayloads + R"(", "scenario": {"duplicate_p": 0.1}})",
       "replay 不能与 scenario 一同给出: 回放发送录制的消息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto refused = client_.Post("/start", c.body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, c.said + "\n");
  }
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace uvivi
