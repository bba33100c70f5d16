// /fleet, /routes and /metrics of a real run (shortened timings, a real
// broker), checked against what a subscriber received, and the run's
// summary line.
#include "core/service/shell/fleet_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/events/alarms.h"
#include "core/service/json/json_reader.h"
#include "core/service/record/truck.h"
#include "tests/support/in_process_service.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using testing::waitUntil;

// The text exposition format read back: every sample by its name and its
// labels as written ("name{a=\"b\"}"), with the label values unescaped, and
// the TYPE of every family. Fails the test on a line that breaks the format.
struct MetricsText {
  // Samples are keyed by name and unescaped labels, as in
  // uvivi_trucks{route="route2",phase="driving"}. A sample served twice under the same key keeps
  // its last value.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::set<std::string> helps;

  // Reads the text line by line, keeping what earlier lines declared, so the order matters: a TYPE
  // needs its HELP before it, and a sample needs the TYPE of its family before it. The checks are
  // non-fatal, so one bad line does not hide the next.
  explicit MetricsText(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    // Group 3 takes the label block greedily, up to the last closing brace that still leaves a
    // space and a value after it, so a brace inside a label value does no harm.
    static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+))");
    // A value is a run of plain characters or backslash pairs, so an escaped quote does not end
    // it. The separator after the closing quote is part of the match, which leaves the rest
    // starting at the next label.
    static const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$))re");
    EXPECT_TRUE(!text.empty() && text.back() == '\n');
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // With no newline left, find gives npos, substr above has already taken the remainder, and
      // moving start to the end of the text finishes the loop.
      start = end == std::string::npos ? text.size() : end + 1;
      std::smatch m;
      if (std::regex_match(line, m, help)) {
        helps.insert(m[1]);
      } else if (std::regex_match(line, m, type)) {
        EXPECT_TRUE(helps.count(m[1])) << "TYPE before HELP: " << line;
        types[m[1]] = m[2];
      } else if (std::regex_match(line, m, sample)) {
        const std::string name = m[1];
        std::string family = name;
        // A histogram declares one TYPE but serves its samples under three suffixed names, so
        // uvivi_telemetry_publish_duration_seconds_bucket belongs to the family without _bucket.
        // The suffix is dropped only when the shorter name is a known histogram; a counter that
        // happens to end in _count keeps its own name.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
          // The min keeps the unsigned subtraction from wrapping when the name is shorter than the
          // suffix.
          const std::string base = name.substr(0, name.size() - std::min(name.size(), std::strlen(suffix)));
          if (name.ends_with(suffix) && types.count(base) && types[base] == "histogram") family = base;
        }
        EXPECT_TRUE(types.count(family)) << "a sample before its family's TYPE: " << line;
        std::string labels;
        std::string rest = m[3];
        std::smatch l;
        // match_continuous ties each search to the start of the rest. Without it the search would
        // skip over malformed text to the next good label, and the check after the loop would not
        // see it.
        while (!rest.empty() && std::regex_search(rest, l, label, std::regex_constants::match_continuous)) {
          std::string value;
          const std::string raw = l[2].str();
          for (size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '\\') {
              // Stepping forward without a bounds check works because the label pattern accepts a
              // backslash only together with the character after it.
              const char next = raw[++i];
              value.push_back(next == 'n' ? '\n' : next);
            } else {
              value.push_back(c);
            }
          }
          // Labels are joined in the order they were served, so a key given to at() must list them
          // in that order too, such as path before code.
          labels += (labels.empty() ? "" : ",") + l[1].str() + "=\"" + value + "\"";
          // The matches in l point into rest, so the name and value have to be copied out before
          // rest is replaced here.
          rest = l.suffix();
        }
        EXPECT_TRUE(rest.empty()) << "labels not in the format: " << line;
        samples[labels.empty() ? name : name + "{" + labels + "}"] = std::stod(m[4]);
      } else {
        ADD_FAILURE() << "not a line of the format: " << line;
      }
    }
  }
  // A missing sample fails the test and yields -1, so a counter that is not served cannot pass for
  // one that stands at 0.
  double at(const std::string& key) const {
    auto it = samples.find(key);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << key;
      return -1;
    }
    return it->second;
  }
};

class FleetEndpointsTest : public ::testing::Test {
 protected:
  // The client needs the service's port and the service needs the broker, so this relies on the
  // members being declared in that order. The read timeout is 30 seconds.
  FleetEndpointsTest() : service_(broker_), client_("127.0.0.1", service_.port()) { client_.set_read_timeout(30, 0); }

  // Gets a view, checks its status and content type, and parses the body. On failure it records
  // the failure and returns a JSON null, leaving the caller running.
  Json getJson(const std::string& path) {
    auto r = client_.Get(path);
    if (!r || r->status != 200) {
      ADD_FAILURE() << path << ": " << (r ? r->status : 0);
      return nullptr;
    }
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    auto j = parseJson(r->body);
    if (!j.ok()) {
      ADD_FAILURE() << path << ": " << r->body;
      return nullptr;
    }
    return j.value();
  }
  // Each call is a fresh snapshot. Without a reply the parser gets an empty text, which fails its
  // check for a final newline.
  MetricsText metrics() {
    auto r = client_.Get("/metrics");
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return MetricsText(r ? r->body : "");
  }
  // The ASSERTs end this helper only; a test that calls it carries on after a refused start.
  void start(int trucks) {
    auto r = client_.Post("/start", testing::InProcessService::startBody(trucks), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  void stop() {
    auto r = client_.PostBodiless("/stop");
    ASSERT_TRUE(r && r->status == 200);
  }

  // Declaration order is construction order, and destruction runs backwards: the client goes
  // first, then the service, and the broker last, so the service has its broker for its whole
  // life.
  testing::TestBroker broker_;
  testing::InProcessService service_;
  testing::HttpClient client_;
};

// Follows /fleet through a whole run: idle, just started, all three route2 trucks driving, and
// stopped again.
TEST_F(FleetEndpointsTest, TheFleetOfARunPhaseByPhaseAndNothingBetweenRuns) {
  Json idle = getJson("/fleet");
  EXPECT_TRUE(idle["run"].is_null());
  EXPECT_EQ(idle["trucks"], Json::array());
  EXPECT_EQ(idle["broker_connected"], false);

  start(3);
  Json first = getJson("/fleet");
  ASSERT_TRUE(first["run"].is_object());
  EXPECT_EQ(first["run"]["main_order_number"], "MO1");
  EXPECT_EQ(first["run"]["coal_pickup_order"], "TMD001");
  EXPECT_EQ(first["run"]["start_date_time"], "2020-01-01 00:00:00");
  EXPECT_EQ(first["run"]["end_date_time"], "2030-01-01 00:00:00");
  // The window has 3653 days with its three leap days, 315,619,200 seconds, so 3e8 leaves room for
  // the time already run. Counting from today's date instead of the run's start would fall below
  // the bound.
  EXPECT_GT(first["run"]["time_left_seconds"].get<double>(), 3e8);  // ten years
  EXPECT_EQ(first["broker_connected"], true);

  // Every truck shows its phase before it drives, and its position after.
  std::set<std::string> phasesSeen;
  // Declared outside the wait so that the checks after it look at the very answer that ended it.
  Json fleet;
  ASSERT_TRUE(waitUntil(
      [&] {
        fleet = getJson("/fleet");
        size_t driving = 0;
        for (const Json& t : fleet["trucks"]) {
          phasesSeen.insert(t["phase"].get<std::string>());
          // The phase alone is not enough: a truck counts once it has published a record, so the
          // position and speed checked below are read after its first one.
          if (t["route"] == "route2" && t["phase"] == "driving" && t["records_published"].get<int>() > 0) ++driving;
        }
        return driving == 3;
      },
      10s))
      << fleet.dump();
  // Either phase will do, because a short one can pass between two polls.
  EXPECT_TRUE(phasesSeen.count("business_events") || phasesSeen.count("alarms")) << Json(phasesSeen).dump();
  for (const Json& t : fleet["trucks"]) {
    // The run may have put route1 trucks on the road by now, and the bounds below hold for
    // route2's line only.
    if (t["route"] != "route2") continue;
    SCOPED_TRACE(t.dump());
    // The sample route 2 runs from (111.0, 41.1) to (111.0, 41.0), both ways.
    EXPECT_NEAR(t["longitude"].get<double>(), 111.0, 1e-9);
    EXPECT_GE(t["latitude"].get<double>(), 41.0);
    EXPECT_LE(t["latitude"].get<double>(), 41.1);
    EXPECT_TRUE(t["leg"] == "outbound" || t["leg"] == "inbound");
    EXPECT_EQ(t["target_point"], 1);  // a two-point route: always heading for its other end
    EXPECT_GE(t["speed"].get<double>(), 20);
    EXPECT_LT(t["speed"].get<double>(), 100);
    EXPECT_TRUE(t["vin"].get<std::string>().starts_with("LHGCM82633A"));
    EXPECT_TRUE(t["waybill"].get<std::string>().starts_with("PAC"));
    EXPECT_EQ(t["plate"], "蒙K123ER");
    EXPECT_NE(std::find(driverNames.begin(), driverNames.end(), t["driver"].get<std::string>()), driverNames.end());
    // The texts are spelled out here, while the alarms below are checked against the
    // driverStatuses table.
    const std::set<std::string> statuses = {"离线", "犯困", "车道偏离", "停车", "抽烟"};
    EXPECT_TRUE(statuses.count(t["driver_status"].get<std::string>()));
    EXPECT_EQ(t["records_failed"], 0);
    EXPECT_LT(t["seconds_since_update"].get<double>(), 2);  // driving: a record every few ms
  }
  EXPECT_EQ(fleet["trucks_on_road"]["route2"], 3);
  // The last alarms of the three trucks' 150, newest first.
  const Json& alarms = fleet["recent_alarms"];
  ASSERT_EQ(alarms.size(), AlarmFeed::kKept) << alarms.dump();
  // Newest first means the age may not fall from one entry to the next; equal ages are allowed.
  double previous = 0;
  for (const Json& a : alarms) {
    EXPECT_GE(a["seconds_ago"].get<double>(), previous) << alarms.dump();
    previous = a["seconds_ago"].get<double>();
    EXPECT_GE(a["id"].get<int>(), 1);
    EXPECT_EQ(a["route"], "route2");
    EXPECT_TRUE(std::any_of(driverStatuses.begin(), driverStatuses.end(),
                            [&](const DriverStatus& s) { return a["status"] == s.Status; }));
  }

  stop();
  Json after = getJson("/fleet");
  EXPECT_TRUE(after["run"].is_null());
  EXPECT_EQ(after["trucks"], Json::array());
  EXPECT_EQ(after["recent_alarms"], Json::array());
  // Both routes stay listed at 0 after the stop; their entries are not removed.
  EXPECT_EQ(after["trucks_on_road"], (Json{{"route1", 0}, {"route2", 0}}));
}

// Compares three accounts of one run: the counters, the messages a subscriber received, and the
// summary line in the log.
TEST_F(FleetEndpointsTest, MetricsAgreeWithTheSubscriberAndTheRunSummary) {
  // Subscribes before the start, since messages published earlier would be counted by the service
  // but missing here.
  testing::TestSubscriber subscriber(broker_.host());
  start(3);
  ASSERT_TRUE(waitUntil([&] { return service_.state.metrics.topics[0].published.load() >= 300; }, 20s));
  stop();
  // The stop reply alone does not end the wait: once the publish tasks and the broker clients are
  // finished the counters stand still, and broker_connected can be expected to be 0.
  ASSERT_TRUE(service_.state.run.publishTasks().waitFor(5s));
  ASSERT_TRUE(service_.state.brokerClients.waitFor(5s));

  const std::vector<std::string> topics = {"vehicle/sim/data", "vehicle/sim/event", "vehicle/sim/alarm"};
  // One snapshot serves all comparisons below, so the figures are held against each other at the
  // same moment.
  MetricsText m = metrics();
  // Everything the service counts as published reached the subscriber.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& topic : topics) {
          // The broker may deliver after the service has counted, so this waits only until the
          // subscriber has caught up. The equality further down then also catches a message
          // received but not counted.
          if (subscriber.count(topic) < m.at("uvivi_messages_published_total{topic=\"" + topic + "\"}")) return false;
        }
        return true;
      },
      10s));
  for (const auto& topic : topics) {
    SCOPED_TRACE(topic);
    const auto payloads = subscriber.payloads(topic);
    EXPECT_GT(payloads.size(), 0u);
    EXPECT_EQ(m.at("uvivi_messages_published_total{topic=\"" + topic + "\"}"), payloads.size());
    EXPECT_EQ(m.at("uvivi_messages_failed_total{topic=\"" + topic + "\"}"), 0);
    // Only the payload sizes are added up; topic names and packet headers are not part of this
    // counter.
    size_t bytes = 0;
    for (const auto& p : payloads) bytes += p.size();
    EXPECT_EQ(m.at("uvivi_published_payload_bytes_total{topic=\"" + topic + "\"}"), bytes);
  }
  // Each truck raises 50 alarms: the three on route2 make 150, and one route1 truck would make it
  // 200. How many route1 trucks set off depends on timing, so their number is read from the
  // metrics.
  EXPECT_EQ(m.at("uvivi_messages_published_total{topic=\"vehicle/sim/alarm\"}"), 50 * 3 +
            50 * m.at("uvivi_trucks_started_total{route=\"route1\"}"));
  EXPECT_EQ(m.at("uvivi_trucks_started_total{route=\"route2\"}"), 3);
  EXPECT_EQ(m.at("uvivi_runs_started_total"), 1);
  EXPECT_EQ(m.at("uvivi_runs_ended_total"), 1);
  // One connection for the whole run, shared by its three trucks.
  EXPECT_EQ(m.at("uvivi_broker_connections_total"), 1);
  // Every cause has to be served even at 0, as at() fails on an absent sample.
  for (const char* cause : {"ping_timeout", "closed", "other"}) {
    EXPECT_EQ(m.at(std::string("uvivi_broker_connection_losses_total{cause=\"") + cause + "\"}"), 0) << cause;
  }
  EXPECT_EQ(m.types.count("uvivi_broker_connections_lost_total"), 0u) << "replaced by the losses by cause";
  EXPECT_EQ(m.at("uvivi_broker_connected"), 0);  // the run's client is gone with its trucks
  EXPECT_EQ(m.at("uvivi_trucks_on_road{route=\"route2\"}"), 0);
  EXPECT_EQ(m.at("uvivi_speed_multiplier"), 1);
  EXPECT_EQ(m.at("uvivi_log_lines_dropped_total"), 0);

  // The histogram: cumulative buckets, the last one the count of telemetry records.
  const double records = m.at("uvivi_messages_published_total{topic=\"vehicle/sim/data\"}");
  double previous = 0;
  // A bucket also counts everything in the smaller ones, so the values may not fall as the bound
  // grows. The bound is printed by fmt, so the service has to write its le label in the same form,
  // and the doubled braces stand for single ones.
  for (const double bound : DurationHistogram::bounds) {
    const double bucket = m.at(fmt::format("uvivi_telemetry_publish_duration_seconds_bucket{{le=\"{}\"}}", bound));
    EXPECT_GE(bucket, previous);
    previous = bucket;
  }
  EXPECT_EQ(m.at("uvivi_telemetry_publish_duration_seconds_bucket{le=\"+Inf\"}"), records);
  EXPECT_EQ(m.at("uvivi_telemetry_publish_duration_seconds_count"), records);
  EXPECT_GT(m.at("uvivi_telemetry_publish_duration_seconds_sum"), 0);
  // By driver status and by failure reason, the same totals.
  double alarms = 0;
  // Each alarm is counted under exactly one status, so the statuses add up to the topic's total.
  for (const auto& s : driverStatuses) {
    alarms += m.at(fmt::format("uvivi_alarms_published_total{{status=\"{}\"}}", s.Status));
  }
  EXPECT_EQ(alarms, m.at("uvivi_messages_published_total{topic=\"vehicle/sim/alarm\"}"));
  for (const char* reason : publishFailureCauseNames) {
    EXPECT_EQ(m.at(fmt::format("uvivi_publish_failures_total{{reason=\"{}\"}}", reason)), 0) << reason;
  }
  EXPECT_EQ(m.at("uvivi_http_requests_total{path=\"/start\",code=\"200\"}"), 1);
  EXPECT_EQ(m.at("uvivi_http_requests_total{path=\"/stop\",code=\"200\"}"), 1);
  // The phases remain as samples at 0 after the run instead of disappearing.
  for (const char* phase : {"waiting_for_slot", "business_events", "alarms", "pre_drive_wait", "driving"}) {
    EXPECT_EQ(m.at(fmt::format("uvivi_trucks{{route=\"route2\",phase=\"{}\"}}", phase)), 0) << phase;
  }
  EXPECT_EQ(m.at("uvivi_run_elapsed_seconds"), 0);
  EXPECT_EQ(m.at("uvivi_run_time_left_seconds"), 0);
  // The process's own figures.
  EXPECT_GT(m.at("process_cpu_seconds_total"), 0);
  // 1 << 20 is 1,048,576 bytes, a floor that any running service exceeds and that a figure given
  // in kilobytes or pages would likely miss.
  EXPECT_GT(m.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(m.at("process_virtual_memory_bytes"), m.at("process_resident_memory_bytes"));
  EXPECT_GE(m.at("process_open_fds"), 3);
  EXPECT_GE(m.at("process_max_fds"), m.at("process_open_fds"));
  // The start must lie in the ten minutes before now, which catches a time counted from boot
  // instead of from the epoch.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(m.at("process_start_time_seconds"), now);
  EXPECT_GT(m.at("process_start_time_seconds"), now - 600);
  size_t builds = 0;
  // The version label is not known here, so the sample is found by its prefix and its labels are
  // matched as a pattern. The count afterwards makes sure that there is exactly one.
  for (const auto& [sample, value] : m.samples) {
    if (!sample.starts_with("uvivi_build_info{")) continue;
    ++builds;
    EXPECT_TRUE(std::regex_match(
        sample, std::regex(R"(uvivi_build_info\{version="\d+\.\d+\.\d+",shard="0",shard_count="1"\})")))
        << sample;
    EXPECT_EQ(value, 1);
  }
  EXPECT_EQ(builds, 1u);
  for (const auto& [name, type] : m.types) {
    EXPECT_TRUE(name.starts_with("uvivi_") || name.starts_with("process_")) << name;
    // Counters must end in _total, by the Prometheus naming convention.
    if (type == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
  }

  // One line with the run's totals, the same figures.
  const auto& log = service_.log;
  ASSERT_EQ(log.countLines("本次模拟汇总: "), 1u);
  // The unit of the run time is a capture group as well, so the figures start at group 2: route1
  // trucks, then telemetry records, business events and alarms in groups 3 to 5.
  const std::regex summary(
      R"(本次模拟汇总: 主订单 MO1, 运行时长 [0-9.]+(ms|s), 车辆 route2 3 辆, route1 (\d+) 辆, 数据 (\d+) 条, 业务事件 (\d+) 条, 异常状态事件 (\d+) 条, 发布失败 0 条)");
  std::smatch match;
  // The match keeps iterators into this string, so it must outlive the comparisons below and stay
  // unchanged.
  std::string line;
  for (const auto& l : log.lines()) {
    if (l.find("本次模拟汇总") != std::string::npos) line = l;
  }
  ASSERT_TRUE(std::regex_match(line, match, summary)) << line;
  EXPECT_EQ(std::stod(match[2]), m.at("uvivi_trucks_started_total{route=\"route1\"}"));
  EXPECT_EQ(std::stod(match[3]), records);
  EXPECT_EQ(std::stod(match[4]), m.at("uvivi_messages_published_total{topic=\"vehicle/sim/event\"}"));
  EXPECT_EQ(std::stod(match[5]), m.at("uvivi_messages_published_total{topic=\"vehicle/sim/alarm\"}"));
}

// Three runs in one service: without a scenario, with one in the start's body, and with one from
// the settings.
TEST_F(FleetEndpointsTest, AScenarioRunShowsItsFaultsPerTruckForTheRunAndInTheMetrics) {
  // Without a scenario a truck has none of the scenario's fields.
  start(1);
  ASSERT_TRUE(waitUntil([&] { return getJson("/fleet")["trucks"].size() == 1; }, 10s));
  Json plain = getJson("/fleet");
  // The fields must be absent, not null or 0, so that a plain run's reply keeps its shape.
  for (const char* key : {"faults", "offline", "records_buffered"}) EXPECT_FALSE(plain["trucks"][0].contains(key));
  EXPECT_FALSE(plain["run"].contains("faults_injected"));
  stop();

  std::string body = testing::InProcessService::startBody(2);
  // Drops the body's closing brace so that the scenario can be appended as a further member; the
  // two braces at the end of the appended text close the scenario and then the body.
  body.pop_back();
  body += R"(,"scenario":{"duplicate_p":1}})";
  auto r = client_.Post("/start", body, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json fleet;
  ASSERT_TRUE(waitUntil(
      [&] {
        fleet = getJson("/fleet");
        if (fleet["trucks"].size() != 2) return false;
        for (const Json& t : fleet["trucks"]) {
          // Waits for five duplicates from each truck, so that the comparison with the published
          // records has something to compare.
          if (t["faults"]["duplicate"].get<uint64_t>() < 5) return false;
        }
        return true;
      },
      20s))
      << fleet.dump();
  uint64_t perTruck = 0;
  for (const Json& t : fleet["trucks"]) {
    EXPECT_EQ(t["offline"], false);
    EXPECT_EQ(t["records_buffered"], 0);
    // Each kind has its entry, those at 0 included.
    EXPECT_EQ(t["faults"].size(), faultKinds);
    // Every record is sent twice: as many duplicates as records.
    EXPECT_NEAR(t["faults"]["duplicate"].get<double>(), t["records_published"].get<double>(), 1);
    // Summed from this answer and compared with later ones, where the counts can only have grown.
    perTruck += t["faults"]["duplicate"].get<uint64_t>();
  }
  // The run's counts are read before the trucks' in one answer: the next
  // answer's hold at least what the trucks showed.
  const Json later = getJson("/fleet");
  EXPECT_GE(later["run"]["faults_injected"]["duplicate"].get<uint64_t>(), perTruck);
  EXPECT_EQ(later["run"]["faults_injected"]["replayed"], 0);
  const MetricsText m = metrics();
  EXPECT_EQ(m.types.at("uvivi_faults_injected_total"), "counter");
  EXPECT_EQ(m.types.at("uvivi_records_buffered"), "gauge");
  // Called for its failure alone: a kind that is not served fails the test, whatever its value.
  for (const char* kind : faultKindNames) m.at(fmt::format("uvivi_faults_injected_total{{kind=\"{}\"}}", kind));
  EXPECT_GE(m.at("uvivi_faults_injected_total{kind=\"duplicate\"}"), static_cast<double>(perTruck));
  EXPECT_EQ(m.at("uvivi_records_buffered"), 0);
  stop();
  // One line although two runs have ended, because the first had no scenario and logs no faults.
  EXPECT_EQ(service_.log.countLines("注入故障: 重复 "), 1u);

  // A start that names none takes the settings' scenario.
  Scenario fromSettings;
  fromSettings.malformedP = 1;
  // Set between two runs as a whole new object; the start below sends no scenario of its own.
  service_.state.settings.scenario = std::make_shared<const Scenario>(fromSettings);
  start(1);
  ASSERT_TRUE(waitUntil(
      [&] {
        const Json trucks = getJson("/fleet")["trucks"];
        return trucks.size() == 1 && trucks[0].contains("faults") && trucks[0]["faults"]["malformed"].get<int>() > 0;
      },
      20s));
  stop();
  // The zeros tell this run's line from the previous one, whose duplicates were above 0, so the
  // count is 1 again.
  EXPECT_EQ(service_.log.countLines("注入故障: 重复 0 条, 乱序 0 条, 畸形 "), 1u);
}

TEST_F(FleetEndpointsTest, MetricsOfARunUnderWay) {
  start(3);
  ASSERT_TRUE(waitUntil([&] { return service_.state.fleet.trucks().size() == 3; }, 10s));
  // An unknown path is counted under path="other" below, so stray requests do not each add a label
  // value.
  EXPECT_EQ(client_.Get("/nowhere")->status, 404);
  MetricsText m = metrics();
  // Which phase each truck is in depends on timing, but each is in exactly one, so the sum over
  // the phases is 3 at any moment.
  double route2 = 0;
  for (const char* phase : {"waiting_for_slot", "business_events", "alarms", "pre_drive_wait", "driving"}) {
    route2 += m.at(fmt::format("uvivi_trucks{{route=\"route2\",phase=\"{}\"}}", phase));
  }
  EXPECT_EQ(route2, 3);
  EXPECT_GT(m.at("uvivi_run_elapsed_seconds"), 0);
  EXPECT_GT(m.at("uvivi_run_time_left_seconds"), 0);
  EXPECT_EQ(m.at("uvivi_http_requests_total{path=\"other\",code=\"404\"}"), 1);
  stop();
}

// The shipped Grafana dashboard asks only for what /metrics serves, in a
// run and between runs (a family missing at either time would leave a
// panel empty).
TEST_F(FleetEndpointsTest, EveryMetricTheDashboardQueriesIsServed) {
  // A set of names is gathered from the dashboard's queries first, then looked up among the
  // families served before a run, during one, and by a service with two loops.
  std::ifstream file(DASHBOARD_FILE);
  ASSERT_TRUE(file) << DASHBOARD_FILE;
  const Json dashboard = Json::parse(file);
  std::set<std::string> queried;
  const std::regex name(R"((uvivi|process)_[a-zA-Z0-9_]*)");
  size_t panels = 0;
  for (const Json& panel : dashboard["panels"]) {
    ++panels;
    // A panel without queries fails here, which would include a purely textual one.
    ASSERT_FALSE(panel["targets"].empty()) << panel["title"];
    for (const Json& target : panel["targets"]) {
      const std::string expr = target["expr"];
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), name); it != std::sregex_iterator(); ++it) {
        std::string family = it->str();
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
          // Queries name a histogram's suffixed samples, but types holds only its family. The two
          // histograms are listed by prefix, so a further one on the dashboard has to be added
          // here or its _bucket name will not be found.
          const bool histogram = family.starts_with("uvivi_telemetry_publish_duration_seconds") ||
                                 family.starts_with("uvivi_loop_lag_seconds");
          if (family.ends_with(suffix) && histogram) family.resize(family.size() - std::string_view(suffix).size());
        }
        queried.insert(family);
      }
    }
  }
  // Without this bound and the wanted names, a dashboard that yielded no queries would pass the
  // lookups below unnoticed.
  EXPECT_GE(panels, 10u);
  for (const char* wanted : {"uvivi_trucks", "uvivi_publish_failures_total", "uvivi_alarms_published_total",
                             "uvivi_http_requests_total", "process_cpu_seconds_total", "uvivi_run_time_left_seconds",
                             "uvivi_faults_injected_total", "uvivi_records_buffered", "uvivi_log_lines_dropped_total",
                             "uvivi_broker_connection_losses_total"}) {
    EXPECT_TRUE(queried.count(wanted)) << "the dashboard shows no " << wanted;
  }
  // Taken before the first start, so it also shows that a family is served before it has counted
  // anything.
  const MetricsText between = metrics();
  start(1);
  const MetricsText during = metrics();
  stop();
  // The loops' own figures are served with several loops only.
  testing::InProcessService several(broker_, testing::InProcessService::Data::kSample, 1,
                                    [](Settings& s) { s.loops = 2; });
  testing::HttpClient severalClient("127.0.0.1", several.port());
  const MetricsText ofSeveral(severalClient.Get("/metrics")->body);
  for (const auto& family : queried) {
    // Families of the loops are looked up in the second service only; the fixture's own is not
    // asked for them.
    if (family.starts_with("uvivi_loop_")) {
      EXPECT_TRUE(ofSeveral.types.count(family)) << family << " with several loops";
      continue;
    }
    EXPECT_TRUE(between.types.count(family)) << family << " between runs";
    EXPECT_TRUE(during.types.count(family)) << family << " in a run";
  }
  EXPECT_TRUE(queried.count("uvivi_loop_busy_ratio") && queried.count("uvivi_loop_lag_seconds"));
}

// The start reads the route files, and the points remain available after the stop. Each point is
// longitude, then latitude.
TEST_F(FleetEndpointsTest, RoutesAsTheLastStartReadThem) {
  Json before = getJson("/routes");
  EXPECT_EQ(before["route1"]["points"], Json::array());  // this service skipped the start-up
  start(1);
  stop();
  Json routes = getJson("/routes");
  EXPECT_EQ(routes["route1"]["points"], Json::parse("[[110.0,40.0],[110.1,40.0],[110.2,40.1]]"));
  EXPECT_EQ(routes["route2"]["points"], Json::parse("[[111.0,41.1],[111.0,41.0]]"));  // in its driving order
  EXPECT_EQ(routes["route1"]["name"], "G7干线(氢车)");
}

// GET only; HEAD as GET without the body on the views (not on the map).
TEST_F(FleetEndpointsTest, GetOnly) {
  for (const char* path : {"/fleet", "/routes", "/metrics", "/map"}) {
    for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
      auto r = client_.send(method, path, std::nullopt);
      ASSERT_TRUE(r) << method << " " << path;
      const bool headOfView = std::string(method) == "HEAD" && std::string(path) != "/map";
      EXPECT_EQ(r->status, headOfView ? 200 : 405) << method << " " << path;
      // A HEAD reply carries no body, so there the status is all that can be checked.
      if (std::string(method) != "HEAD") {
        EXPECT_EQ(r->body, "仅支持GET方法\n");
      }
    }
    auto r = client_.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
  }
}

TEST_F(FleetEndpointsTest, PagesOfTheFleetByIdWithTheirTotal) {
  // The views are put straight into the fleet, without a run, so the ids are known and nothing
  // moves.
  for (int64_t id = 1; id <= 10; ++id) service_.state.fleet.add(std::make_shared<TruckView>(id, "route2"));
  const auto ids = [](const Json& fleet) {
    std::vector<int64_t> out;
    for (const auto& t : fleet["trucks"]) out.push_back(t["id"].get<int64_t>());
    return out;
  };
  // The offset skips trucks in id order, then the limit cuts: limit=2&offset=5 skips 1 to 5 and
  // gives 6 and 7. An offset at the end and a limit of 0 give an empty page, still with the total
  // of 10, and unknown parameters are ignored.
  const struct {
    const char* query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"?limit=2&offset=5", {6, 7}}, {"?offset=8", {9, 10}}, {"?limit=0", {}},
      {"?limit=3", {1, 2, 3}},       {"?offset=10", {}},     {"?limit=2&other=x&offset=9", {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json page = getJson(std::string("/fleet") + c.query);
    EXPECT_EQ(ids(page), c.ids);
    EXPECT_EQ(page["trucks_total"], 10);
  }
  Json all = getJson("/fleet");
  EXPECT_EQ(ids(all).size(), 10u);
  EXPECT_FALSE(all.contains("trucks_total"));  // the reply of today without a page
  // Negative, not a number, empty, fractional, and too large for 64 bits: each is refused with the
  // same text, not clamped or ignored.
  for (const char* bad : {"?limit=-1", "?offset=x", "?limit=", "?limit=1.5", "?offset=99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto r = client_.Get(std::string("/fleet") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "limit 和 offset 必须是非负整数\n");
  }
}

TEST_F(FleetEndpointsTest, TheStatusNeverWaitsBehindALargeView) {
  // Writing /fleet for this many trucks takes a good part of a second; the
  // status used to wait for it on the HTTP thread.
  constexpr int64_t kTrucks = 300000;
  for (int64_t id = 1; id <= kTrucks; ++id) service_.state.fleet.add(std::make_shared<TruckView>(id, "route1"));
  // Written by the reader thread and read by the test's own, hence atomic.
  std::atomic<bool> fleetDone{false};
  std::thread reader([&] {
    testing::HttpClient c("127.0.0.1", service_.port());
    c.set_read_timeout(120, 0);
    auto r = c.Get("/fleet");
    // Set before the assertions, so a failed request also counts as finished.
    fleetDone = true;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });
  // A head start for /fleet, so that the status request arrives while the view is being written.
  // The test needs that writing to take longer than this, which is why there are so many trucks.
  std::this_thread::sleep_for(50ms);
  auto status = client_.Get("/allStatus");
  // Sampled as soon as the status has arrived; after the join it would always be done.
  const bool fleetStillBeingWritten = !fleetDone.load();
  // Joined before the ASSERT, because returning from the test with a joinable thread would
  // terminate the process.
  reader.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(fleetStillBeingWritten) << "the status came only after the view";
}

TEST_F(FleetEndpointsTest, LabelValuesAreEscaped) {
  // A quote, a backslash and a line break, the three characters the format escapes. A raw line
  // break would split the sample into two lines that the parser rejects.
  service_.state.metrics.topicNames[1] = "a\"b\\c\nd";
  MetricsText m = metrics();
  // The key holds the raw characters, as MetricsText undoes the escaping; finding the sample shows
  // that the name survived the round trip.
  EXPECT_EQ(m.at("uvivi_messages_published_total{topic=\"a\"b\\c\nd\"}"), 0);
}

TEST_F(FleetEndpointsTest, TheMapPageLoadsNothingFromElsewhere) {
  auto r = client_.Get("/map");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // A plain, case-sensitive text search over the page, in addition to the policy header that makes
  // the browser refuse what is not allowed.
  for (const char* external : {"<script src", "<link", "@import", "url(", "<img", "<iframe"}) {
    EXPECT_EQ(r->body.find(external), std::string::npos) << external;
  }
  EXPECT_NE(r->body.find("fetch(path"), std::string::npos);
}

}  // namespace
}  // namespace uvivi
