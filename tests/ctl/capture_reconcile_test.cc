// A run with its truth, captured by devuvivictl capture and reconciled:
// with every fault of a scenario, every difference is explained and the
// counts equal the injected ones; with the broker stopped mid-run and a
// platform's export that lost and doubled records, exactly those are
// named; the capture subscribes again after the broker comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/ctl/capture.h"
#include "core/service/ctl/commands.h"
#include "core/service/truth/line_file.h"
#include "tests/support/control_command.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using Outcome = testing::CommandOutcome;

Outcome runCommand(std::vector<std::string> args) { return testing::runControlCommand(std::move(args)); }

// The capture command on a thread of its own, until end().
class Capture {
 public:
  Capture(const testing::TestBroker& broker, const testing::TempDir& dir, const std::string& file) {
    dir.write("password", "brok_demo\n");
    options_.broker = broker.host() + ":" + std::to_string(broker.port());
    options_.user = "brok_demo";
    options_.passwordFile = dir.file("password");
    options_.topics = {"vehicle/sim/#"};
    options_.out = dir.file(file);
    options_.onSignals = false;
    options_.endWhen = &end_;
    options_.progressEvery = 1s;
    options_.receivedCount = &received_;
    thread_ = std::thread([this] { status_ = ctl::runCapture(options_, out_, err_); });
    // Subscribed before anything is published: a probe on a topic the run
    // does not use (reconcile leaves it out) has come through.
    EXPECT_TRUE(testing::waitUntil([&] { return connectionsSeen(broker) >= 1; }, 10s));
    EXPECT_TRUE(testing::waitUntil([&] { return probe(broker) && received() > 0; }, 20s));
  }
  ~Capture() { end(); }

  static size_t connectionsSeen(const testing::TestBroker& broker) {
    size_t n = 0;
    for (const auto& [id, user] : broker.clientsSeen()) n += id.starts_with("devuvivictl-capture-") ? 1 : 0;
    return n;
  }
  // Ends it and gives its exit status, its output and its lines.
  Outcome end() {
    if (thread_.joinable()) {
      end_ = true;
      thread_.join();
    }
    return {status_, out_.str(), err_.str()};
  }
  const std::string& path() const { return options_.out; }
  uint64_t received() const { return received_.load(); }
  // One message on vehicle/sim/probe; false when it could not be sent.
  static bool probe(const testing::TestBroker& broker) {
    const std::string publish = fmt::format(
        "mosquitto_pub -h {} -p {} -u brok_demo -P brok_demo -t vehicle/sim/probe -m probe", broker.host(), broker.port());
    const bool sent = std::system(publish.c_str()) == 0;
    std::this_thread::sleep_for(50ms);
    return sent;
  }

 private:
  ctl::CaptureOptions options_;
  std::atomic<bool> end_{false};
  std::atomic<uint64_t> received_{0};
  std::ostringstream out_, err_;
  int status_ = -1;
  std::thread thread_;
};

class CaptureReconcileTest : public ::testing::Test {
 protected:
  // Starts a run with `extra` keys; returns once the subscriber has
  // `records` telemetry messages, having called `midway` at half of them;
  // stops it and waits for every publication to arrive. The run's dir.
  std::string run(const Capture& capture, const std::string& extra, int trucks, size_t records,
                  const std::function<void()>& midway = {}) {
    testing::InProcessService service(broker_, testing::InProcessService::Data::kShipped, 0, [this](Settings& s) {
      s.seed = 20261231;
      s.logRecords = false;
      s.truthDir = files_.file("runs");
    });
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(30, 0);
    std::string body = testing::InProcessService::startBody(trucks, 0.01);
    body.pop_back();
    body += ",\"truth\": true," + extra + "}";
    auto started = client.Post("/start", body, "application/json");
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no reply");
    if (midway) {
      EXPECT_TRUE(testing::waitUntil([&] { return subscriber_.count("vehicle/sim/data") >= records / 2; }, 60s));
      midway();
    }
    EXPECT_TRUE(testing::waitUntil([&] { return subscriber_.count("vehicle/sim/data") >= records; }, 60s));
    client.set_read_timeout(60, 0);
    EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
    const Metrics& m = service.state.metrics;
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          return runMessages() == m.topics[0].published + m.topics[1].published + m.topics[2].published;
        },
        20s));
    // The capture's copies, delivered beside the subscriber's (and its probes).
    EXPECT_TRUE(testing::waitUntil([&] { return capture.received() >= subscriber_.messages().size(); }, 20s));
    std::vector<std::string> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(files_.file("runs"))) dirs.push_back(entry.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? "" : dirs.front();
  }

  // What the subscriber has of the run (the capture's probes left out).
  size_t runMessages() const {
    size_t n = 0;
    for (const auto& m : subscriber_.messages()) n += m.topic != "vehicle/sim/probe" ? 1 : 0;
    return n;
  }

  static Json runJson(const std::string& dir) {
    std::ifstream in(dir + "/run.json");
    return Json::parse(in);
  }

  static uint64_t total(const Json& report, const char* count) {
    uint64_t n = 0;
    for (const auto& [kind, counts] : report["kinds"].items()) n += counts[count].get<uint64_t>();
    return n;
  }

  static uint64_t difference(const Json& report, const std::string& what, const std::string& cause) {
    uint64_t n = 0;
    for (const auto& d : report["differences"]) {
      if (d["difference"].get<std::string>().ends_with(what) && d["cause"] == cause) n += d["count"].get<uint64_t>();
    }
    return n;
  }

  testing::TempDir files_;
  testing::TestBroker broker_;
  testing::TestSubscriber subscriber_{broker_.host()};
};

TEST_F(CaptureReconcileTest, EveryFaultOfAScenarioIsExplainedAndCountedAsInjected) {
  Capture capture(broker_, files_, "all-faults.ndjson.zst");
  const std::string dir = run(capture, R"("scenario": {"duplicate_p": 0.05, "out_of_order_p": 0.05, "malformed_p": 0.03,
      "position_glitch_p": 0.03, "signal_loss": {"mean_online_s": 1, "mean_offline_s": 0.5,
      "store_and_forward": true, "buffer_max": 3}})",
                              3, 1500);
  ASSERT_FALSE(dir.empty());
  const Outcome captured = capture.end();
  ASSERT_EQ(captured.status, 0) << captured.err;
  EXPECT_NE(captured.out.find("已写入 " + capture.path()), std::string::npos) << captured.out;
  const Json injected = runJson(dir)["summary"]["faults_injected"];

  const Outcome reconciled = runCommand({"reconcile", "--truth", dir, "--received", capture.path(), "--json"});
  EXPECT_EQ(reconciled.status, 0) << reconciled.out << reconciled.err;
  const Json r = Json::parse(reconciled.out);
  EXPECT_EQ(r["unexplained"], 0) << r["differences"].dump(1);
  EXPECT_EQ(r["truth_complete"], true);
  for (const char* fault : {"duplicate", "out_of_order", "malformed", "dropped_offline", "replayed"}) {
    EXPECT_GT(injected[fault].get<uint64_t>(), 0u) << fault << ": the scenario must inject each";
  }
  EXPECT_EQ(total(r, "duplicated"), injected["duplicate"]);
  EXPECT_EQ(total(r, "out_of_order"), injected["out_of_order"]);
  EXPECT_EQ(total(r, "malformed"), injected["malformed"]);
  EXPECT_EQ(difference(r, "position changed", "position_glitch"), injected["position_glitch"]);
  EXPECT_EQ(difference(r, "late", "replayed"), injected["replayed"]);
  EXPECT_EQ(difference(r, "missing", "dropped_offline") + difference(r, "missing", "lost_at_stop"),
            injected["dropped_offline"]);
  EXPECT_EQ(total(r, "missing"), injected["dropped_offline"]);
  EXPECT_EQ(total(r, "received"), runMessages());

  // The text form says the same in a few lines.
  const Outcome text = runCommand({"reconcile", "--truth", dir, "--received", capture.path()});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("未解释的差异: 0\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("注入/已知: duplicate"), std::string::npos) << text.out;
}

TEST_F(CaptureReconcileTest, ABrokerStoppedMidRunAndAPlatformsLossesAreNamedExactly) {
  Capture capture(broker_, files_, "stopped.ndjson.zst");
  const std::string dir = run(capture, "\"scenario\": {\"gps_noise_m\": 3}", 3, 1200, [&] {
    broker_.freeze();
    std::this_thread::sleep_for(2s);
    broker_.thaw();
  });
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(capture.end().status, 0);

  // The platform: what the capture received as rows, 1 % of them lost at
  // random and three held twice.
  std::vector<std::string> rows;
  auto reader = LineFileReader::open(capture.path());
  ASSERT_TRUE(reader.ok());
  for (std::string line; reader.value()->next(line);) {
    const Json m = Json::parse(line);
    if (m["topic"] != "vehicle/sim/data") continue;
    const Json record = Json::parse(m["payload"].get<std::string>());
    rows.push_back(fmt::format("{},{},{},{},{}\n", record[record.size() - 2].get<std::string>(),
                               record[4].get<std::string>(), record[11].dump(), record[10].dump(), record[18].dump()));
  }
  ASSERT_GE(rows.size(), 1200u);
  std::mt19937 random(7);
  std::shuffle(rows.begin(), rows.end(), random);  // an export's order is its own
  const size_t lost = rows.size() / 100;
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(lost));
  for (size_t i = 0; i < 3; ++i) rows.push_back(rows[i * 7]);
  std::string csv = "speed,lat,lon,data_time,vin\n";
  for (const std::string& row : rows) {
    // The columns in the export's own order.
    std::vector<std::string> cells;
    std::stringstream in(row.substr(0, row.size() - 1));
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    csv += fmt::format("{},{},{},\"{}\",{}\n", cells[4], cells[3], cells[2], cells[1], cells[0]);
  }
  files_.write("platform.csv", csv);

  const Outcome reconciled = runCommand({"reconcile", "--truth", dir, "--received", files_.file("platform.csv"),
                                         "--json", "--csv-columns", "vin,data_time,lon,lat,speed"});
  EXPECT_EQ(reconciled.status, 1) << reconciled.out << reconciled.err;
  const Json r = Json::parse(reconciled.out);
  const Json& t = r["kinds"]["telemetry"];
  EXPECT_EQ(difference(r, "telemetry not stored", "unexplained"), lost) << r["differences"].dump(1);
  EXPECT_EQ(difference(r, "telemetry stored twice", "unexplained"), 3u);
  EXPECT_EQ(t["moved"], 0);
  EXPECT_EQ(difference(r, "stored, not in the truth", "unexplained"), 0u);
  // Whatever failed while the broker was stopped is explained by its
  // failure, and only the platform's own losses are not.
  EXPECT_EQ(t["missing"].get<uint64_t>(), lost + t["failed"].get<uint64_t>());
  EXPECT_EQ(r["unexplained"], lost + 3);
}

TEST_F(CaptureReconcileTest, TheCaptureSaysItReconnectsAndSubscribesAgain) {
  Capture capture(broker_, files_, "again.ndjson.zst");
  const uint64_t probes = capture.received();
  broker_.stop();
  broker_.start();
  ASSERT_TRUE(testing::waitUntil([&] { return Capture::connectionsSeen(broker_) >= 2; }, 20s));
  // Subscribed again: a probe comes through the new connection.
  ASSERT_TRUE(testing::waitUntil([&] { return Capture::probe(broker_) && capture.received() > probes; }, 20s));
  const Outcome ended = capture.end();
  EXPECT_EQ(ended.status, 0);
  EXPECT_NE(ended.err.find("MQTT连接丢失"), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.rfind("成功连接到MQTT Broker"), ended.err.find("成功连接到MQTT Broker")) << ended.err;
  EXPECT_NE(ended.out.find(fmt::format(": {} 条消息", capture.received())), std::string::npos) << ended.out;
  auto reader = LineFileReader::open(capture.path());
  ASSERT_TRUE(reader.ok());
  std::string line;
  size_t lines = 0;
  while (reader.value()->next(line)) {
    const Json m = Json::parse(line);
    EXPECT_EQ(m["topic"], "vehicle/sim/probe");
    EXPECT_EQ(m["payload"], "probe");
    EXPECT_EQ(m["payload_hash"], payloadHash("probe"));
    EXPECT_GT(m["t"].get<int64_t>(), 1'700'000'000'000);
    ++lines;
  }
  EXPECT_EQ(lines, capture.received());
  // A file already there is never overwritten.
  ctl::CaptureOptions again;
  again.broker = broker_.host() + ":1883";
  again.out = capture.path();
  std::ostringstream out, err;
  EXPECT_EQ(ctl::runCapture(again, out, err), 2);
  EXPECT_NE(err.str().find("File exists"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace uvivi
