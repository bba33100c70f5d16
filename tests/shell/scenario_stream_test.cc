// Runs under a scenario, checked from a subscriber's side: the stream it
// receives against what the service says it injected. Every truck publishes
// its records on a topic of its own and drives a long straight route of
// distinct positions (its outbound leg lasts 50 s of the tests' timings), so
// that a record's place in the truck's sequence is read off its position.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/service/json/json_reader.h"
#include "core/service/text/timestamp.h"
#include "core/service/truck/driving.h"
#include "tests/support/in_process_service.h"
#include "tests/support/telemetry_record.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/local_metres.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::waitUntil;


constexpr int kRoutePoints = 1000;

// The route file: north-east from the coal mine in steps of 100 m or so.
std::string routeText() {
  std::string text = "[";
  for (int i = 0; i < kRoutePoints; ++i) {
    text += fmt::format("{}[{:.6f},{:.6f}]", i ? "," : "", 89.0 + 0.0009 * i, 44.0 + 0.0007 * i);
  }
  return text + "]";
}

// The positions of the route-2 outbound leg, in driving order.
std::vector<std::pair<double, double>> outboundLeg(const std::string& file) {
  Logger quiet;
  auto route = loadRouteFromFile(file, quiet);
  EXPECT_TRUE(route.ok());
  const RouteList leg = reverseRoute(route.value());
  std::vector<std::pair<double, double>> out;
  for (size_t i = 0; i + 1 < leg.size(); ++i) {
    for (const RoutePoint& p : interpolate(leg[i], leg[i + 1], stepsBetweenPoints)) out.emplace_back(p.Latitude, p.Longitude);
  }
  return out;
}

// Each position's place in the leg.
std::map<std::pair<double, double>, int> placesOf(const std::vector<std::pair<double, double>>& leg) {
  std::map<std::pair<double, double>, int> places;
  for (size_t k = 0; k < leg.size(); ++k) places[leg[k]] = static_cast<int>(k);
  EXPECT_EQ(places.size(), leg.size()) << "positions must be distinct";
  return places;
}

double metresBetween(std::pair<double, double> a, std::pair<double, double> b) {
  const auto [east, north] = testing::eastNorthMetres(a, b);
  return std::hypot(east, north);
}

uint64_t injected(const Metrics& m, FaultKind kind) {
  return m.faultsInjected[static_cast<size_t>(kind)].load();
}

class ScenarioStreamTest : public ::testing::Test {
 protected:
  ScenarioStreamTest() { files_.write("route.json", routeText()); }

  void configure(Settings& s) const {
    s.seed = 20261225;
    s.logRecords = false;
    s.topics = {"vehicle/sim/data/{id}", "vehicle/sim/event/{id}", "vehicle/sim/alarm/{id}"};
    s.fleets[1].routeFile = files_.file("route.json");
  }
  std::vector<std::pair<double, double>> leg() const { return outboundLeg(files_.file("route.json")); }

  // A new service: its trucks are numbered from 1 again.
  std::unique_ptr<testing::InProcessService> service() {
    receivedBefore_ = received();
    return std::make_unique<testing::InProcessService>(broker_, testing::InProcessService::Data::kShipped, 0,
                                                       [this](Settings& s) { configure(s); });
  }

  size_t received() const { return subscriber_.messages().size(); }

  // What the subscriber received since the service was made.
  std::vector<testing::Message> messages() const {
    auto all = subscriber_.messages();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(receivedBefore_));
    return all;
  }

  static void start(testing::InProcessService& service, const std::string& scenario, int trucks,
                    double frequency = 0.2) {
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(30, 0);
    std::string body = testing::InProcessService::startBody(trucks, frequency);
    body.pop_back();
    body += ",\"scenario\":" + scenario + "}";
    auto r = client.Post("/start", body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // Stops the run and waits until the subscriber has what was published.
  void stop(testing::InProcessService& service) {
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(120, 0);
    auto r = client.PostBodiless("/stop");
    ASSERT_TRUE(r && r->status == 200);
    const Metrics& m = service.state.metrics;
    ASSERT_TRUE(waitUntil(
        [&] {
          uint64_t published = 0;
          for (const TopicCounters& t : m.topics) published += t.published.load();
          return received() - receivedBefore_ == published;
        },
        10s));
  }

  // The telemetry payloads per truck topic, in the order received.
  std::map<std::string, std::vector<std::string>> recordsByTruck() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& msg : messages()) {
      if (msg.topic.starts_with("vehicle/sim/data/")) out[msg.topic].push_back(msg.payload);
    }
    return out;
  }

  // Waits until every one of `trucks` topics has `n` records.
  bool waitForRecords(size_t trucks, size_t n) const {
    return waitUntil(
        [&] {
          const auto records = recordsByTruck();
          if (records.size() < trucks) return false;
          for (const auto& [topic, list] : records) {
            if (list.size() < n) return false;
          }
          return true;
        },
        60s);
  }

  testing::TempDir files_;
  testing::TestBroker broker_;
  testing::TestSubscriber subscriber_{broker_.host()};
  size_t receivedBefore_ = 0;  // by the subscriber, before the service of the test's run
};

TEST_F(ScenarioStreamTest, DuplicatesAndLateRecordsSeenAreTheOnesReported) {
  auto s = service();
  start(*s, R"({"duplicate_p": 0.08, "out_of_order_p": 0.08})", 3);
  ASSERT_TRUE(waitForRecords(3, 600));
  stop(*s);
  const auto indexOf = placesOf(leg());

  uint64_t duplicates = 0, inversions = 0;
  for (const auto& [topic, records] : recordsByTruck()) {
    SCOPED_TRACE(topic);
    std::set<int> seen;
    int before = -1;
    for (size_t k = 0; k < records.size(); ++k) {
      const auto r = testing::telemetryRecord(records[k]);
      ASSERT_TRUE(r) << records[k];
      const auto at = indexOf.find({(*r)[testing::kLatitudeField], (*r)[testing::kLongitudeField]});
      ASSERT_NE(at, indexOf.end()) << "a position off the leg: " << records[k];
      const int index = at->second;
      if (k > 0 && records[k] == records[k - 1]) {
        ++duplicates;  // byte for byte
      } else if (index < before) {
        ++inversions;
        EXPECT_EQ(index + 1, before) << "a late record comes right after the next one";
      }
      seen.insert(index);
      before = index;
    }
    // Nothing is lost: every record up to the last arrives.
    EXPECT_EQ(seen.size(), static_cast<size_t>(*seen.rbegin() + 1));
  }
  const Metrics& m = s->state.metrics;
  EXPECT_GT(duplicates, 60u);
  EXPECT_GT(inversions, 60u);
  EXPECT_EQ(duplicates, injected(m, FaultKind::kDuplicate));
  EXPECT_EQ(inversions, injected(m, FaultKind::kOutOfOrder));
  for (const FaultKind other : {FaultKind::kMalformed, FaultKind::kPositionGlitch, FaultKind::kDroppedOffline,
                                FaultKind::kReplayed}) {
    EXPECT_EQ(injected(m, other), 0u);
  }
  // The run's summary line says the same.
  EXPECT_EQ(s->log.countLines(fmt::format("注入故障: 重复 {} 条, 乱序 {} 条, 畸形 0 条, 位置跳变 0 条, 离线丢失 0 条, 补发 0 条",
                                          duplicates, inversions)),
            1u);
}

TEST_F(ScenarioStreamTest, MalformedRecordsGlitchesAndCorrelatedNoiseSeenAreTheOnesReported) {
  constexpr double kSigma = 3;
  auto s = service();
  start(*s, R"({"malformed_p": 0.05, "position_glitch_p": 0.03, "gps_noise_m": 3, "gps_noise_correlation_s": 1})", 3);
  ASSERT_TRUE(waitForRecords(3, 600));
  stop(*s);
  const auto leg = this->leg();
  uint64_t malformed = 0, glitches = 0;
  for (const auto& [topic, records] : recordsByTruck()) {
    SCOPED_TRACE(topic);
    // Nothing is lost or reordered: the k-th record is the leg's k-th position.
    std::vector<std::pair<double, double>> drift;  // metres north, east, of the records without a glitch
    for (size_t k = 0; k < records.size(); ++k) {
      const auto r = testing::telemetryRecord(records[k]);
      if (!r) {
        ++malformed;
        drift.clear();  // neighbours only
        continue;
      }
      const std::pair<double, double> reported{(*r)[testing::kLatitudeField], (*r)[testing::kLongitudeField]};
      const double off = metresBetween(reported, leg[k]);
      if (off > 1000) {
        ++glitches;
        EXPECT_LT(off, 10100);
        drift.clear();
        continue;
      }
      EXPECT_LT(off, 6 * kSigma * std::sqrt(2.0)) << k;
      const auto [east, north] = testing::eastNorthMetres(leg[k], reported);
      if (!drift.empty()) {
        // One step of 5 ms against a correlation time of 1 s: about 0.1 sigma,
        // and the 6 decimals of a record's coordinates.
        EXPECT_LT(std::hypot(north - drift.back().first, east - drift.back().second), 1.2 * kSigma) << k;
      }
      drift.emplace_back(north, east);
    }
  }
  const Metrics& m = s->state.metrics;
  EXPECT_GT(malformed, 40u);
  EXPECT_GT(glitches, 20u);
  EXPECT_EQ(malformed, injected(m, FaultKind::kMalformed));
  EXPECT_EQ(glitches, injected(m, FaultKind::kPositionGlitch));
}

TEST_F(ScenarioStreamTest, AfterADeadZoneTheKeptRecordsArriveInOrderWithTheirOwnTimeAndTheOldestAreMissing) {
  // Spells of 2 s on average, 300 records kept: 1.5 s of them.
  constexpr int kBufferMax = 300;
  auto s = service();
  start(*s,
        fmt::format(R"({{"signal_loss": {{"mean_online_s": 0.5, "mean_offline_s": 2, "store_and_forward": true,
                         "buffer_max": {}}}}})",
                    kBufferMax),
        3);
  // Every truck was offline at least once and sent what it kept.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto trucks = s->state.fleet.trucks();
        if (trucks.size() < 3) return false;
        for (const TruckSnapshot& t : trucks) {
          if (t.faults[static_cast<size_t>(FaultKind::kReplayed)] < 2 * kBufferMax) return false;
        }
        return true;
      },
      60s));
  stop(*s);
  const auto indexOf = placesOf(leg());

  const auto wallNow = std::chrono::system_clock::now();
  const auto steadyNow = std::chrono::steady_clock::now();
  double oldestOnArrival = 0;
  std::map<std::string, std::vector<int>> indices;
  for (const auto& msg : messages()) {
    if (!msg.topic.starts_with("vehicle/sim/data/")) continue;
    const auto r = testing::telemetryRecord(msg.payload);
    ASSERT_TRUE(r);
    const auto at = indexOf.find({(*r)[testing::kLatitudeField], (*r)[testing::kLongitudeField]});
    ASSERT_NE(at, indexOf.end());
    indices[msg.topic].push_back(at->second);
    const auto made = parseTimestamp((*r)[testing::kDataTimeField].get<std::string>());
    ASSERT_TRUE(made.ok());
    const double arrived =
        std::chrono::duration<double>((wallNow - (steadyNow - msg.received)).time_since_epoch()).count();
    oldestOnArrival = std::max(oldestOnArrival, arrived - static_cast<double>(made.value().seconds));
  }
  // A record sent after a spell keeps the time it was made at: the oldest
  // kept ones arrive 1.5 s after it, against a few milliseconds for the
  // others (the text holds whole seconds, so up to one more).
  EXPECT_GT(oldestOnArrival, 1.3);
  ASSERT_EQ(indices.size(), 3u);
  size_t gaps = 0;
  for (const auto& [topic, list] : indices) {
    SCOPED_TRACE(topic);
    for (size_t k = 1; k < list.size(); ++k) {
      ASSERT_GT(list[k], list[k - 1]) << "in order, none twice";
      if (list[k] == list[k - 1] + 1) continue;
      // A gap is a spell's first records, dropped for its last kBufferMax:
      // those come next, all of them (unless the run ended first).
      ++gaps;
      size_t run = 1;
      while (k + run < list.size() && list[k + run] == list[k + run - 1] + 1) ++run;
      if (k + run < list.size()) {
        EXPECT_GE(run, static_cast<size_t>(kBufferMax)) << "after record " << list[k - 1];
      }
    }
  }
  EXPECT_GT(gaps, 0u);
  EXPECT_GT(injected(s->state.metrics, FaultKind::kDroppedOffline), 0u);
  // Alarms sent after a spell count by status as the others do.
  size_t alarmsArrived = 0;
  for (const auto& msg : messages()) alarmsArrived += msg.topic.starts_with("vehicle/sim/alarm/");
  uint64_t alarmsCounted = 0;
  for (const auto& n : s->state.metrics.alarmsPublished) alarmsCounted += n.load();
  EXPECT_EQ(alarmsCounted, alarmsArrived);
  EXPECT_EQ(s->state.metrics.recordsBuffered.load(), 0);
}

// Spells whose means are far shorter than a pause are one pause each: the
// trucks send every other record, a stop ends the run and the next start is
// taken.
TEST_F(ScenarioStreamTest, SpellsOfTinyMeansLeaveEveryOtherRecordAndTheRunStops) {
  auto s = service();
  for (const char* mean : {"1e-9", "1e-320"}) {
    SCOPED_TRACE(mean);
    const size_t before = received();
    start(*s, fmt::format(R"({{"signal_loss": {{"mean_online_s": {0}, "mean_offline_s": {0}}}}})", mean), 2);
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto all = subscriber_.messages();
          size_t records = 0;
          for (size_t k = before; k < all.size(); ++k) records += all[k].topic.starts_with("vehicle/sim/data/") ? 1 : 0;
          return records >= 200;
        },
        60s));
    stop(*s);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t dropped = injected(s->state.metrics, FaultKind::kDroppedOffline);
    const uint64_t sent = s->state.metrics.topics[static_cast<size_t>(TopicKind::kData)].published.load();
    // Half of the records made offline, within one record per spell boundary.
    EXPECT_GT(dropped, sent / 2) << received() - before;
    EXPECT_LT(dropped, sent * 2);
  }
  EXPECT_EQ(s->state.metrics.runsEnded.load(), 2u);
}

TEST_F(ScenarioStreamTest, RealisticIdentityGivesEveryTruckItsOwnPlateAndItsAlarmsItsPosition) {
  auto s = service();
  start(*s, R"({"vehicle": {"distinct_plates": true, "alarm_position": true}})", 3);
  ASSERT_TRUE(waitForRecords(3, 10));
  stop(*s);
  // The truck stands at its leg's first point (the file's last) while it
  // sends its alarms.
  const std::string position = fmt::format("{:.6f},{:.6f}", 89.0 + 0.0009 * (kRoutePoints - 1),
                                           44.0 + 0.0007 * (kRoutePoints - 1));
  std::map<std::string, std::set<std::string>> platesByTruck;
  size_t alarms = 0, events = 0;
  for (const auto& msg : messages()) {
    if (msg.topic.starts_with("vehicle/sim/data/")) continue;
    const std::string id = msg.topic.substr(msg.topic.rfind('/') + 1);
    auto parsed = parseJson(msg.payload);
    ASSERT_TRUE(parsed.ok());
    const Json& e = parsed.value();
    platesByTruck[id].insert(e.at("车牌").get<std::string>());
    EXPECT_EQ(e.at("车牌"), plateOfTruck(std::stoll(id)));
    if (msg.topic.starts_with("vehicle/sim/alarm/")) {
      ++alarms;
      EXPECT_EQ(e.at("位置"), position);
      EXPECT_EQ(e.at("速度"), 0);
    } else {
      ++events;
      if (e.contains("msg")) {
        EXPECT_EQ(e.at("msg").get<std::string>().find("蒙K123ER"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(alarms, 3u * 50);
  EXPECT_GT(events, 3u);
  ASSERT_EQ(platesByTruck.size(), 3u);
  std::set<std::string> all;
  for (const auto& [id, plates] : platesByTruck) {
    EXPECT_EQ(plates.size(), 1u) << id;
    all.insert(plates.begin(), plates.end());
  }
  EXPECT_EQ(all.size(), 3u) << "a plate per truck";
}

TEST_F(ScenarioStreamTest, TheSameSeedGivesEveryTruckTheSameFaultsWhateverTheInterleaving) {
  const std::string everything =
      R"({"gps_noise_m": 5, "duplicate_p": 0.05, "out_of_order_p": 0.05, "malformed_p": 0.05,
          "position_glitch_p": 0.02, "signal_loss": {"mean_online_s": 1, "mean_offline_s": 0.5,
          "store_and_forward": true, "buffer_max": 50}})";
  static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  const auto runOnce = [&](double frequency, double multiplier) {
    auto s = service();
    start(*s, everything, 3, frequency);
    if (multiplier != 1) s->state.speed.set(multiplier);
    EXPECT_TRUE(waitForRecords(3, 500));
    stop(*s);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [topic, records] : recordsByTruck()) {
      for (const std::string& r : records) out[topic].push_back(std::regex_replace(r, time, "T"));
    }
    return out;
  };
  const auto first = runOnce(0.2, 1);
  // Trucks begin 2 ms apart instead of 20, at twice the pace: other
  // interleavings of their steps on the loop.
  const auto fresh = runOnce(0.02, 2);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(fresh.size(), 3u);
  for (const auto& [topic, records] : first) {
    SCOPED_TRACE(topic);
    const auto& again = fresh.at(topic);
    // The runs end at other points: the common part, less the last few
    // (a record held back, or a spell the stop cut short).
    const size_t common = std::min(records.size(), again.size()) - 60;
    ASSERT_GT(common, 400u);
    for (size_t k = 0; k < common; ++k) ASSERT_EQ(records[k], again[k]) << "record " << k;
  }
}

}  // namespace
}  // namespace uvivi
