// A run's truth checked against what a subscriber received: every
// telemetry message published is in the truth with its hash, every fault
// of the scenario is named there as often as it was injected, what an
// offline spell kept comes back as replayed, and run.json holds the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "core/service/truth/truth_log.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Messages kept or held back when the run stopped, lost with their trucks.
size_t lostAtStop(const std::map<std::pair<int64_t, uint64_t>, std::vector<std::string>>& outcomes) {
  size_t n = 0;
  for (const auto& [key, list] : outcomes) n += static_cast<size_t>(std::count(list.begin(), list.end(), "lost_at_stop"));
  return n;
}

class TruthRunTest : public ::testing::Test {
 protected:
  // One run of `trucks` with `extra` keys in its start, until the
  // subscriber has `records` telemetry messages (and `until` holds, when
  // given); then stopped. The run's directory.
  std::string run(const std::string& extra, int trucks, size_t records,
                  const std::function<bool(const Metrics&)>& until = nullptr) {
    testing::InProcessService service(broker_, testing::InProcessService::Data::kShipped, 0, [this](Settings& s) {
      s.seed = 20261231;
      s.logRecords = false;
      s.truthDir = runs_.file("runs");
      s.password = "pw-secret-123";
    });
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(30, 0);
    std::string body = testing::InProcessService::startBody(trucks, 0.01);
    body.pop_back();
    body += "," + extra + "}";
    auto started = client.Post("/start", body, "application/json");
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no reply");
    EXPECT_TRUE(testing::waitUntil([&] { return telemetry().size() >= records; }, 60s));
    if (until) {
      EXPECT_TRUE(testing::waitUntil([&] { return until(service.state.metrics); }, 60s));
    }
    client.set_read_timeout(60, 0);
    EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
    const Metrics& m = service.state.metrics;
    EXPECT_TRUE(testing::waitUntil(
        [&] { return subscriber_.messages().size() == m.topics[0].published + m.topics[1].published + m.topics[2].published; },
        10s));
    injected_ = {};
    for (size_t k = 0; k < faultKinds; ++k) injected_[k] = m.faultsInjected[k].load();
    std::vector<std::string> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(runs_.file("runs"))) dirs.push_back(entry.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? "" : dirs.front();
  }

  std::vector<testing::Message> telemetry() const {
    std::vector<testing::Message> out;
    for (auto& m : subscriber_.messages()) {
      if (m.topic == "vehicle/sim/data") out.push_back(m);
    }
    return out;
  }

  static std::vector<Json> linesOf(const std::string& dir) {
    auto read = readTruthLines(dir + "/truth.ndjson.zst");
    EXPECT_TRUE(read.ok());
    std::vector<Json> out;
    if (read.ok()) {
      EXPECT_FALSE(read.value().cutShort);
      for (const auto& line : read.value().lines) out.push_back(Json::parse(line));
    }
    return out;
  }

  testing::TempDir runs_;
  testing::TestBroker broker_;
  testing::TestSubscriber subscriber_{broker_.host()};
  FaultCounts injected_{};
};

TEST_F(TruthRunTest, EveryPublishedRecordAndEveryFaultIsInTheTruth) {
  const std::string dir = run(R"("truth": true, "scenario": {"duplicate_p": 0.05, "out_of_order_p": 0.05,
      "malformed_p": 0.02, "position_glitch_p": 0.02, "signal_loss": {"mean_online_s": 1, "mean_offline_s": 0.3,
      "store_and_forward": true}})",
                              3, 1500);
  ASSERT_FALSE(dir.empty());
  std::ifstream in(dir + "/run.json");
  const std::string runText(std::istreambuf_iterator<char>(in), {});
  const Json runJson = Json::parse(runText);
  EXPECT_EQ(runText.find("pw-secret-123"), std::string::npos);
  EXPECT_EQ(runJson["complete"], true);
  EXPECT_EQ(runJson["payload_hash"], "xxh64");
  EXPECT_EQ(runJson["request"]["truck_count"], 3);
  EXPECT_EQ(runJson["seed"], 20261231);
  const auto lines = linesOf(dir);
  EXPECT_EQ(runJson["truth_lines"], lines.size());

  // What reached the broker, every kind, by (topic, hash), against the
  // truth's lines that say it was sent.
  std::multiset<std::string> received, sent;
  for (const auto& m : subscriber_.messages()) received.insert(m.topic + " " + payloadHash(m.payload));
  std::map<std::string, size_t> kinds, dropped;  // lines of messages as made; those lost at once
  std::set<std::pair<int64_t, uint64_t>> made;
  std::map<std::string, uint64_t> faults;
  std::map<std::pair<int64_t, uint64_t>, std::vector<std::string>> outcomes;  // (truck, seq)
  for (const Json& l : lines) {
    const std::string outcome = l["outcome"];
    if (l["kind"] == "telemetry") {
      EXPECT_TRUE(l.contains("data_time")) << l.dump();  // held and kept ones too
    }
    if (outcome != "replayed" && outcome != "dropped_offline" && outcome != "lost_at_stop") ++kinds[l["kind"]];
    outcomes[{l["truck"].get<int64_t>(), l["seq"].get<uint64_t>()}].push_back(outcome);
    if (outcome == "published" || outcome == "replayed") {
      sent.insert(l["topic"].get<std::string>() + " " + l["payload_hash"].get<std::string>());
      for (const auto& f : l["faults"]) ++faults[f.get<std::string>()];
    }
    if (outcome == "dropped_offline") {
      ++faults["dropped_offline"];
      if (!made.contains({l["truck"].get<int64_t>(), l["seq"].get<uint64_t>()})) ++dropped[l["kind"]];
    }
    made.insert({l["truck"].get<int64_t>(), l["seq"].get<uint64_t>()});
  }
  EXPECT_EQ(sent, received);
  EXPECT_GT(faults["duplicate"], 0u);
  EXPECT_EQ(faults["duplicate"], injected_[static_cast<size_t>(FaultKind::kDuplicate)]);
  EXPECT_EQ(faults["out_of_order"], injected_[static_cast<size_t>(FaultKind::kOutOfOrder)]);
  EXPECT_EQ(faults["malformed"], injected_[static_cast<size_t>(FaultKind::kMalformed)]);
  EXPECT_EQ(faults["position_glitch"], injected_[static_cast<size_t>(FaultKind::kPositionGlitch)]);
  EXPECT_GT(faults["replayed"], 0u);
  EXPECT_EQ(faults["replayed"], injected_[static_cast<size_t>(FaultKind::kReplayed)]);
  EXPECT_EQ(faults["dropped_offline"] + lostAtStop(outcomes), injected_[static_cast<size_t>(FaultKind::kDroppedOffline)]);
  EXPECT_GT(kinds["event"], 0u);
  // Every alarm has its line as it is made (published, failed, buffered or
  // dropped at once), and a second one when its fate comes later.
  EXPECT_EQ(kinds["alarm"] + dropped["alarm"], 3u * 50);
  // A buffered record comes back replayed, or is lost at the stop.
  for (const auto& [key, list] : outcomes) {
    if (list.front() != "buffered") continue;
    ASSERT_EQ(list.size(), 2u) << key.first << "/" << key.second;
    EXPECT_TRUE(list[1] == "replayed" || list[1] == "lost_at_stop" || list[1] == "dropped_offline") << list[1];
  }
}

// Stopped in the business events and alarms, before any record: what the
// trucks kept through their spells is lost with them, and each such
// message has its line.
TEST_F(TruthRunTest, WhatTrucksKeepWhenStoppedBeforeDrivingIsLostAtTheStop) {
  const std::string dir = run(R"("truth": true, "scenario": {"signal_loss": {"mean_online_s": 0.2,
      "mean_offline_s": 5, "store_and_forward": true}})",
                              3, 0, [](const Metrics& m) { return m.recordsBuffered.load() >= 3; });
  ASSERT_FALSE(dir.empty());
  size_t lost = 0, dropped = 0;
  for (const Json& l : linesOf(dir)) {
    lost += l["outcome"] == "lost_at_stop" ? 1 : 0;
    dropped += l["outcome"] == "dropped_offline" ? 1 : 0;
  }
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(lost + dropped, injected_[static_cast<size_t>(FaultKind::kDroppedOffline)]);
}

TEST_F(TruthRunTest, PayloadsAreKeptWhenAskedAndNoTruthIsWrittenUnasked) {
  const std::string dir = run(R"("truth": {"payloads": true})", 1, 50);
  const auto lines = linesOf(dir);
  ASSERT_FALSE(lines.empty());
  for (const Json& l : lines) {
    ASSERT_TRUE(l.contains("payload"));
    EXPECT_EQ(payloadHash(l["payload"].get<std::string>()), l["payload_hash"]);
    if (l["kind"] == "telemetry") {
      EXPECT_TRUE(l.contains("lon") && l.contains("lat") && l.contains("speed"));
      // The record's own time and place, as a platform would store them.
      const Json record = Json::parse(l["payload"].get<std::string>());
      EXPECT_EQ(l["data_time"], record[4]);
      // "reported" only where it is not the true place.
      const Json place = l.contains("reported") ? l["reported"] : Json::array({l["lon"], l["lat"]});
      EXPECT_EQ(place, Json::array({record[11], record[10]}));
    }
  }
  std::filesystem::remove_all(runs_.file("runs"));
  testing::InProcessService plain(broker_, testing::InProcessService::Data::kShipped, 0,
                                  [this](Settings& s) { s.truthDir = runs_.file("runs"); });
  testing::HttpClient client("127.0.0.1", plain.port());
  auto started = client.Post("/start", testing::InProcessService::startBody(1, 0.01), "application/json");
  ASSERT_TRUE(started && started->status == 200);
  client.set_read_timeout(60, 0);
  EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
  EXPECT_FALSE(std::filesystem::exists(runs_.file("runs")));
}

}  // namespace
}  // namespace uvivi
