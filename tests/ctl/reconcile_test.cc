// devuvivictl reconcile on small truths written here: each difference
// between a truth and a capture or a platform's export is counted and named
// with its cause, and the exit status says whether any is unexplained; bad
// input ends with status 2 and a clear reason, and nothing on standard
// output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/ctl/commands.h"
#include "core/service/truth/line_file.h"
#include "core/service/truth/truth_line.h"
#include "core/service/truth/truth_log.h"
#include "tests/support/control_command.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using Json = nlohmann::json;

using Outcome = testing::CommandOutcome;

Outcome runCommand(std::vector<std::string> args) { return testing::runControlCommand(std::move(args)); }

constexpr int64_t kT0 = 1'798'700'000'000;  // a wall time, ms

// One message of a truth: a truck's, made at kT0 + ms.
struct Msg {
  int64_t ms = 0;
  int64_t truck = 1;
  std::string kind = "telemetry";
  uint64_t seq = 1;
  std::vector<std::string_view> faults = {};
  std::string outcome = "published";
  std::string reason = "";
  // A record's time and place as published (telemetry).
  std::string dataTime = "2026-12-31 08:00:00";
  double lon = 89.1, lat = 44.2;
  std::string body = "";  // the payload, when not the record's own
  std::string payload() const {
    return body.empty() ? fmt::format(R"(["{}",{},{},{}])", dataTime, truck, seq, lon) : body;
  }
  std::string topic() const {
    return kind == "telemetry" ? "vehicle/sim/data" : kind == "event" ? "vehicle/sim/event" : "vehicle/sim/alarm";
  }
};

std::string vinOf(int64_t truck) { return fmt::format("LHGCM82633A{:06}", truck); }

class ReconcileTest : public ::testing::Test {
 protected:
  // A run's directory with `messages` as its truth; `complete`: the run
  // ended and said so.
  std::string truth(const std::vector<Msg>& messages, bool complete = true) {
    const std::string dir = tmp_.file(fmt::format("runs/run-{}", ++runs_));
    Json run = {{"truth_version", 1}, {"run_id", fmt::format("run-{}", runs_)}, {"payload_hash", "xxh64"},
                {"settings", {{"topics", {"vehicle/sim/data", "vehicle/sim/event", "vehicle/sim/alarm"}}}}};
    auto log = TruthLog::open(dir, run);
    EXPECT_TRUE(log.ok());
    for (const Msg& m : messages) {
      const std::string payload = m.payload(), topic = m.topic(), vin = vinOf(m.truck);
      TruthEntry e;
      e.wallMs = kT0 + m.ms;
      e.truck = m.truck;
      e.vin = vin;
      e.fleet = "route1";
      e.kind = m.kind;
      e.seq = m.seq;
      e.topic = topic;
      e.payload = payload;
      e.faults = m.faults;
      e.outcome = m.outcome;
      e.reason = m.reason;
      if (m.kind == "telemetry") {
        e.dataTime = m.dataTime;
        e.reportedLongitude = m.lon;
        e.reportedLatitude = m.lat;
      }
      log.value()->add(truthLine(e));
    }
    if (complete) {
      EXPECT_TRUE(log.value()->finish({{"ended", "2026-12-31 09:00:00"}}).ok());
    } else {
      // As a killed service leaves it: the lines, and run.json as it was
      // written at the start.
      log.value()->finish({});
      std::ofstream(dir + "/run.json") << run.dump() << "\n";
    }
    return dir;
  }

  // A capture of `messages`, each arriving `latencyMs` after it was made
  // (in the order given), and of `foreign` payloads on the data topic.
  std::string capture(const std::vector<Msg>& messages, int64_t latencyMs = 3,
                      const std::vector<std::string>& foreign = {}, const std::string& topic = "") {
    const std::string path = tmp_.file(fmt::format("capture-{}.ndjson.zst", ++captures_));
    auto file = LineFileWriter::create(path);
    EXPECT_TRUE(file.ok());
    for (const Msg& m : messages) {
      const std::string payload = m.payload();
      file.value()->add(fmt::format(R"({{"t":{},"topic":"{}","payload_hash":"{}","payload":{}}})", kT0 + m.ms + latencyMs,
                                    topic.empty() ? m.topic() : topic, payloadHash(payload), Json(payload).dump()));
    }
    for (const std::string& payload : foreign) {
      file.value()->add(fmt::format(R"({{"t":{},"topic":"vehicle/sim/data","payload_hash":"{}","payload":{}}})", kT0,
                                    payloadHash(payload), Json(payload).dump()));
    }
    EXPECT_TRUE(file.value()->close().ok());
    return path;
  }

  static Json report(const std::string& truthDir, const std::string& received, int expectedStatus,
                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"reconcile", "--truth", truthDir, "--received", received, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = runCommand(args);
    EXPECT_EQ(o.status, expectedStatus) << o.out << o.err;
    const Json j = Json::parse(o.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << o.out << o.err;
    return j;
  }

  // The count of a difference with that cause ("unexplained" for none).
  static uint64_t difference(const Json& report, const std::string& what, const std::string& cause) {
    for (const auto& d : report["differences"]) {
      if (d["difference"] == what && d["cause"] == cause) return d["count"];
    }
    return 0;
  }

  testing::TempDir tmp_;
  int runs_ = 0, captures_ = 0;
};

// Every kind of difference against a capture, one at a time: what it is
// counted as, its cause, and the exit status.
TEST_F(ReconcileTest, EachDifferenceFromACaptureIsCountedWithItsCause) {
  const Msg a{0, 1, "telemetry", 1}, b{500, 1, "telemetry", 2}, c{1000, 1, "telemetry", 3};
  const Msg event{200, 2, "event", 1};
  Msg copy = b;
  copy.faults = {"duplicate"};
  Msg held = a;  // sent after the record made after it
  held.ms = 600;
  held.faults = {"out_of_order"};
  Msg failed = c;
  failed.outcome = "failed";
  failed.reason = "connection lost: broker gone";
  Msg dropped = c;
  dropped.outcome = "dropped_offline";
  Msg malformed = c;
  malformed.faults = {"malformed"};
  Msg buffered = c, replayed = c;
  buffered.outcome = "buffered";
  replayed.ms = 30'000;
  replayed.outcome = "replayed";
  replayed.faults = {"replayed"};

  // Two alarms of one second, alike to the byte.
  Msg alarm1{100, 3, "alarm", 1}, alarm2{300, 3, "alarm", 2};
  alarm1.body = alarm2.body = R"({"time":"2026-12-31 08:00:00","状态":"抽烟"})";

  const struct {
    const char* name;
    std::vector<Msg> truth;
    std::vector<Msg> received;
    std::vector<std::string> foreign;
    int status;
    std::string what, cause;  // the difference expected, and its cause
    uint64_t count;
  } cases[] = {
      {"all arrived", {a, b, event}, {a, b, event}, {}, 0, "", "", 0},
      {"alike messages, each in its place", {alarm1, alarm2}, {alarm1, alarm2}, {}, 0, "", "", 0},
      {"alike messages, one lost", {alarm1, alarm2}, {alarm2}, {}, 1, "alarm missing", "unexplained", 1},
      {"one lost on the way", {a, b, c}, {a, c}, {}, 1, "telemetry missing", "unexplained", 1},
      {"a failed publication", {a, b, failed}, {a, b}, {}, 0, "telemetry missing",
       "failed publication: connection lost: broker gone", 1},
      {"dropped in an offline spell", {a, b, dropped}, {a, b}, {}, 0, "telemetry missing", "dropped_offline", 1},
      {"an injected duplicate", {a, b, copy}, {a, b, copy}, {}, 0, "telemetry duplicated", "duplicate", 1},
      {"a copy nobody made", {a, b}, {a, b, b}, {}, 1, "telemetry duplicated", "unexplained", 1},
      {"held back by the scenario", {b, held}, {b, held}, {}, 0, "telemetry out of order", "out_of_order", 1},
      {"reordered on the way", {a, b}, {b, a}, {}, 1, "telemetry out of order", "unexplained", 1},
      {"a malformed record", {a, malformed}, {a, malformed}, {}, 0, "telemetry malformed", "malformed", 1},
      {"kept offline, sent late", {a, buffered, replayed}, {a, replayed}, {}, 0, "telemetry late", "replayed", 1},
      {"not in the truth", {a}, {a}, {"[\"stranger\"]"}, 1, "received, not in the truth", "unexplained", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Json r = report(truth(k.truth), capture(k.received, 3, k.foreign), k.status);
    if (!k.what.empty()) {
      EXPECT_EQ(difference(r, k.what, k.cause), k.count) << r["differences"].dump();
    }
    if (k.status == 0) {
      EXPECT_EQ(r["unexplained"], 0) << r["differences"].dump();
    }
    EXPECT_EQ(r["truth_complete"], true);
  }

  // The counts of a run with several of them, per kind and per truck.
  const Json r = report(truth({a, b, copy, event, failed}), capture({a, b, copy, event}), 0);
  EXPECT_EQ(r["kinds"]["telemetry"]["made"], 3);
  EXPECT_EQ(r["kinds"]["telemetry"]["published"], 3);
  EXPECT_EQ(r["kinds"]["telemetry"]["failed"], 1);
  EXPECT_EQ(r["kinds"]["telemetry"]["received"], 3);
  EXPECT_EQ(r["kinds"]["telemetry"]["missing"], 1);
  EXPECT_EQ(r["kinds"]["telemetry"]["duplicated"], 1);
  EXPECT_EQ(r["kinds"]["event"]["made"], 1);
  EXPECT_EQ(r["kinds"]["event"]["received"], 1);
  ASSERT_EQ(r["trucks"].size(), 2u);
  EXPECT_EQ(r["trucks"][0]["vin"], vinOf(1));
  EXPECT_EQ(r["trucks"][0]["differs"], true);
  EXPECT_EQ(r["trucks"][1]["differs"], false);
  EXPECT_EQ(r["latency"]["p50_ms"], 3);
  EXPECT_EQ(r["latency"]["max_ms"], 3);
}

// A message later than the horizon is missing (and then not in the truth);
// messages on topics the run did not use are left out.
TEST_F(ReconcileTest, TheHorizonBoundsTheWaitAndOtherTopicsAreLeftOut) {
  const Msg a{0, 1, "telemetry", 1}, b{1000, 1, "telemetry", 2};
  const std::string dir = truth({a, b});
  const Json late = report(dir, capture({a, b}, 20'000), 1, {"--horizon", "10"});
  EXPECT_EQ(difference(late, "telemetry missing", "unexplained"), 2);
  EXPECT_EQ(difference(late, "received, not in the truth", "unexplained"), 2);
  EXPECT_EQ(report(dir, capture({a, b}, 20'000), 0, {"--horizon", "60"})["unexplained"], 0);
  const Json other = report(dir, capture({a, b}, 3, {}, "somebody/else"), 1);
  EXPECT_EQ(other["received"]["other_topics"], 2);
  EXPECT_EQ(difference(other, "telemetry missing", "unexplained"), 2);
}

// A platform's export: records matched by VIN, data time and position;
// what it lost, holds twice, moved or made up is named.
TEST_F(ReconcileTest, APlatformsExportIsMatchedByVinTimeAndPlace) {
  std::vector<Msg> messages;
  for (uint64_t i = 1; i <= 6; ++i) {
    Msg m{static_cast<int64_t>(i) * 500, 1, "telemetry", i};
    m.dataTime = fmt::format("2026-12-31 08:00:{:02}", i / 2);  // two records a second
    m.lon = 89.1 + static_cast<double>(i) * 1e-4;
    messages.push_back(m);
  }
  messages[4].outcome = "failed";
  messages[4].reason = "The client is not currently connected.";
  Msg copy = messages[1];
  copy.faults = {"duplicate"};
  messages.push_back(copy);
  const std::string dir = truth(messages);
  const auto row = [](const Msg& m, double lonShift = 0) {
    return fmt::format("{},\"{}\",{:.6f},{:.6f},60\n", vinOf(m.truck), m.dataTime, m.lon + lonShift, m.lat);
  };
  // Stored: 1, 2 twice (sent twice), 3 three times, 4 moved by ~2.4 m; 5
  // failed and 6 lost; one made up.
  std::string csv = "vin, data_time ,lon,lat,speed\n";
  csv += row(messages[0]) + row(messages[1]) + row(messages[1]) + row(messages[2]) + row(messages[2]) +
         row(messages[2]) + row(messages[3], 0.00003);
  csv += vinOf(9) + ",2026-12-31T08:00:01,89.1,44.2,0\n";
  tmp_.write("platform.csv", csv);
  const Json r = report(dir, tmp_.file("platform.csv"), 1);
  const Json& t = r["kinds"]["telemetry"];
  EXPECT_EQ(t["made"], 6);
  EXPECT_EQ(t["received"], 7);
  EXPECT_EQ(t["missing"], 2);
  EXPECT_EQ(t["duplicated"], 3);
  EXPECT_EQ(t["moved"], 1);
  EXPECT_EQ(difference(r, "telemetry stored twice", "duplicate"), 1);
  EXPECT_EQ(difference(r, "telemetry stored twice", "unexplained"), 2);
  EXPECT_EQ(difference(r, "telemetry stored at another place (> 1 m)", "unexplained"), 1);
  EXPECT_EQ(difference(r, "telemetry not stored", "failed publication: The client is not currently connected."), 1);
  EXPECT_EQ(difference(r, "telemetry not stored", "unexplained"), 1);
  EXPECT_EQ(difference(r, "stored, not in the truth", "unexplained"), 1);
  EXPECT_EQ(r["unexplained"], 5);

  // Columns of other names, named on the command line.
  tmp_.write("renamed.csv", "VIN,time,x,y\n" + row(messages[0]));
  const Json renamed = report(dir, tmp_.file("renamed.csv"), 1, {"--csv-columns", "VIN,time,x,y"});
  EXPECT_EQ(renamed["kinds"]["telemetry"]["received"], 1);
}

// A truth cut short by a killed service: what it holds is reconciled, and
// the report says that it is incomplete (exit 1 even without differences).
TEST_F(ReconcileTest, ATruthCutShortIsSaidToBeIncomplete) {
  const Msg a{0, 1, "telemetry", 1}, b{500, 1, "telemetry", 2};
  const std::string dir = truth({a, b}, /*complete=*/false);
  const Json r = report(dir, capture({a, b}), 1);
  EXPECT_EQ(r["truth_complete"], false);
  EXPECT_EQ(r["unexplained"], 0);
  ASSERT_FALSE(r["truth_incomplete_because"].empty());
  const Outcome text = runCommand({"reconcile", "--truth", dir, "--received", capture({a, b})});
  EXPECT_NE(text.out.find("运行记录不完整: run.json 没有运行结束的记录"), std::string::npos) << text.out;
}

// Input it cannot use: status 2, the file and the reason, and no report.
TEST_F(ReconcileTest, BadInputEndsWithStatusTwoAndAClearReason) {
  const Msg a{0, 1, "telemetry", 1};
  const std::string good = truth({a});
  const std::string received = capture({a});
  tmp_.write("plain.ndjson.zst", "{\"t\":1}\n");
  tmp_.write("no-columns.csv", "vehicle,when,x,y\nA,2026-12-31 08:00:00,1,2\n");
  tmp_.write("empty.csv", "");
  const std::string other = truth({a});
  {
    std::ifstream in(other + "/run.json");
    Json run = Json::parse(in);
    run["truth_version"] = 2;
    std::ofstream(other + "/run.json") << run.dump();
  }
  const std::string notZstd = truth({a});
  std::filesystem::remove(notZstd + "/truth.ndjson.zst");
  tmp_.write(notZstd.substr(tmp_.path().size() + 1) + "/truth.ndjson.zst", "plain text\n");
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--truth", tmp_.file("nowhere"), "--received", received}, "nowhere/run.json: 无法读取"},
      {{"--truth", good, "--received", tmp_.file("missing.ndjson.zst")}, "missing.ndjson.zst: 无法读取"},
      {{"--truth", good, "--received", tmp_.file("plain.ndjson.zst")}, "not a line file (zstd)"},
      {{"--truth", notZstd, "--received", received}, "truth.ndjson.zst: not a line file (zstd)"},
      {{"--truth", other, "--received", received}, "运行记录版本 2 不受支持 (本程序读取版本 1)"},
      {{"--truth", good, "--received", tmp_.file("no-columns.csv")}, "标题行中没有列 vin"},
      {{"--truth", good, "--received", tmp_.file("empty.csv")}, "空文件, 缺少标题行"},
      {{"--truth", good, "--received", tmp_.file("no-columns.csv"), "--csv-columns", "a,b"}, "须为 4 或 5 个列名"},
      {{"--truth", good}, "--received is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> args = {"reconcile"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runCommand(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace uvivi
