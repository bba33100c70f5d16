// Runs whose trucks have dynamics, checked from a subscriber's side at a
// high multiplier on the simulated clock: every record consistent with the
// one before and with physics, a slower corner, standing dwells at both
// ends with a charge, pack values in their ranges, and the same trucks for
// the same seed.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/service/text/timestamp.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/local_metres.h"
#include "tests/support/telemetry_record.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Zero-based positions in a telemetry record, which is a JSON array; the remaining fields used
// here have their positions in the test support headers.
constexpr size_t kChargingState = 1, kMileage = 3, kHighestTemperature = 8, kHighestCell = 9, kLowestTemperature = 12,
                 kLowestCell = 13, kSoc = 17, kCurrent = 20, kVoltage = 21, kVehicleState = 23;
// Must agree with the positionPause of 500 ms that run() sets, since the distance and clock checks
// are built on it.
constexpr double kStepS = 0.5;
// The largest speed change in one step: 1.5 m/s² over 0.5 s is 0.75 m/s, or 2.7 km/h.
constexpr double kBrakeKmhPerStep = 1.5 * kStepS * 3.6;

// 800 m east, a right angle, 800 m north: points every 50 m.
std::string routeText(std::pair<double, double>& corner) {
  std::vector<std::pair<double, double>> points;  // lon, lat
  const double lat0 = 44.0, lon0 = 89.0;
  // A degree of longitude shrinks with the cosine of the latitude, to about 0.72 of its length at
  // 44 degrees; without this the eastward leg would be too short.
  const double east = testing::kMetresPerDegree * std::cos(lat0 * M_PI / 180);
  for (int i = 0; i <= 16; ++i) points.emplace_back(lon0 + i * 50 / east, lat0);
  // Starts at 1 because the first leg already ends on the corner: 17 + 16 = 33 points.
  for (int i = 1; i <= 16; ++i) points.emplace_back(points[16].first, lat0 + i * 50 / testing::kMetresPerDegree);
  // Turned round to latitude first, the order eastNorthMetres takes, while the route file has
  // longitude first.
  corner = {points[16].second, points[16].first};
  std::string text = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    // Seven decimals keep a point to about a centimetre, so rounding does not upset the distance
    // checks.
    text += fmt::format("{}[{:.7f},{:.7f}]", i ? "," : "", points[i].first, points[i].second);
  }
  return text + "]";
}

double metresBetween(const Json& a, const Json& b) {
  const auto [east, north] =
      testing::eastNorthMetres({a[testing::kLatitudeField].get<double>(), a[testing::kLongitudeField].get<double>()},
                               {b[testing::kLatitudeField].get<double>(), b[testing::kLongitudeField].get<double>()});
  return std::hypot(east, north);
}

// Drops the fraction of a second, so a difference of two results can be off by almost one. A stamp
// that does not parse fails the test and counts as 0.
double secondsOf(const Json& record) {
  auto t = parseTimestamp(record[testing::kDataTimeField].get<std::string>());
  EXPECT_TRUE(t.ok());
  return t.ok() ? static_cast<double>(t.value().seconds) : 0;
}

class DynamicsStreamTest : public ::testing::Test {
 protected:
  DynamicsStreamTest() { files_.write("route.json", routeText(corner_)); }

  // A run of two trucks on the test route at x200, until each sent
  // `records`; their records by truck id.
  std::map<int, std::vector<Json>> run(const std::string& dynamics, size_t records) {
    // The subscriber keeps its messages across runs of one test; reading from this index leaves an
    // earlier run's records out.
    const size_t before = subscriber_.messages().size();
    testing::InProcessService service(
        broker_, testing::InProcessService::Data::kShipped, 0,
        [this](Settings& s) {
          s.seed = 20261231;
          s.logRecords = false;
          // The id in the topic is how byTruck tells whose record it has.
          s.topics = {"vehicle/sim/data/{id}", "vehicle/sim/event/{id}", "vehicle/sim/alarm/{id}"};
          for (FleetSpec& fleet : s.fleets) fleet.routeFile = files_.file("route.json");
        },
        [](Timings& t) { t.positionPause = 500ms; });
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(30, 0);
    EXPECT_EQ(client.Post("/setSpeed", R"({"multiplier": 200})", "application/json")->status, 200);
    std::string body = testing::InProcessService::startBody(2, 0.01);
    // Takes off the body's closing brace so that the scenario can be added; the three braces
    // appended below close the vehicle, the scenario and the body.
    body.pop_back();
    body += R"(,"scenario":{"vehicle":{"dynamics":)" + dynamics + "}}}";
    auto started = client.Post("/start", body, "application/json");
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no reply");
    // Sorts the messages since the start anew on every call, so it serves both the polling and the
    // final result.
    const auto byTruck = [&] {
      std::map<int, std::vector<Json>> out;
      const auto all = subscriber_.messages();
      for (size_t k = before; k < all.size(); ++k) {
        for (int id : {1, 2}) {
          if (all[k].topic != fmt::format("vehicle/sim/data/{}", id)) continue;
          auto r = testing::telemetryRecord(all[k].payload);
          EXPECT_TRUE(r) << all[k].payload;
          if (r) out[id].push_back(*r);
        }
      }
      return out;
    };
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          // The size is checked first because at() throws for a truck that has not sent anything
          // yet.
          const auto now = byTruck();
          return now.size() == 2 && now.at(1).size() >= records && now.at(2).size() >= records;
        },
        90s));
    client.set_read_timeout(60, 0);
    EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
    // Read again after the stop, so a truck may have more records than were asked for, and the two
    // trucks unequal numbers.
    return byTruck();
  }

  testing::TempDir files_;
  std::pair<double, double> corner_;  // lat, lon
  // Declared before the subscriber, whose initializer needs the broker's address.
  testing::TestBroker broker_;
  testing::TestSubscriber subscriber_{broker_.host()};
};

TEST_F(DynamicsStreamTest, RecordsFollowPhysicsAndBothEndsAreDwelt) {
  // Every dwell charges (the SOC starts at 50–95 %) a small pack, so that
  // the charge ends within the test's records.
  const auto trucks = run(R"({"clock": "simulated", "speed_noise_kmh": 0, "dwell_min": 0.5, "charge_below": 99,
                               "charge_to": 100, "charge_kw": 300, "pack_kwh": 50})",
                          2500);
  ASSERT_EQ(trucks.size(), 2u);
  for (const auto& [id, records] : trucks) {
    SCOPED_TRACE(fmt::format("truck {}", id));
    ASSERT_GE(records.size(), 2500u);
    double driven = 0, cornerSpeed = 1e9, straightSpeed = 0;
    size_t standingRun = 0, longestStanding = 0, dwells = 0;
    bool charged = false, drovePastCharge = false;
    for (size_t k = 1; k < records.size(); ++k) {
      const Json& a = records[k - 1];
      const Json& b = records[k];
      const double va = a[testing::kSpeedField].get<double>(), vb = b[testing::kSpeedField].get<double>();
      ASSERT_LE(std::abs(vb - va), kBrakeKmhPerStep + 0.11) << k;
      const double metres = metresBetween(a, b);
      // The mean of both speeds over one step: a steady 72 km/h is 20 m/s, so 10 m. Up to that
      // speed the tolerance is the flat 1 m, above it a tenth of the distance.
      const double expected = (va + vb) / 2 / 3.6 * kStepS;
      ASSERT_NEAR(metres, expected, std::max(1.0, expected * 0.1)) << k;
      driven += metres;
      ASSERT_GE(b[kMileage].get<double>(), a[kMileage].get<double>()) << k;
      // The simulated clock: 0.5 s a record, whatever the multiplier.
      ASSERT_NEAR(secondsOf(b) - secondsOf(records.front()), static_cast<double>(k) * kStepS, 1.0) << k;
      const auto [east, north] = testing::eastNorthMetres(
          corner_, {b[testing::kLatitudeField].get<double>(), b[testing::kLongitudeField].get<double>()});
      const double toCorner = std::hypot(east, north);
      // The route's ends are 800 m from the corner, so the zero speeds of a dwell do not count
      // here. The straight is sampled mid-leg, clear of both the corner and the ends.
      if (toCorner < 10) cornerSpeed = std::min(cornerSpeed, vb);
      if (toCorner > 300 && toCorner < 500) straightSpeed = std::max(straightSpeed, vb);
      if (vb == 0) {
        ++standingRun;
        // Only between two standing records must the position be identical; the first zero speed
        // may still follow the last metres of braking.
        if (va == 0) {
          ASSERT_EQ(metres, 0) << "standing still: " << k;
        }
        if (b[kChargingState] == 1) {
          charged = true;
          // A negative current means the pack is being charged, and the SOC may then hold or rise
          // but not fall.
          ASSERT_LT(b[kCurrent].get<double>(), 0) << k;
          ASSERT_GE(b[kSoc].get<int64_t>(), a[kSoc].get<int64_t>()) << k;
        }
      } else {
        // Counted when the truck moves off again, so a dwell the records end in is left out. 60
        // records of 0.5 s make the 30 s that dwell_min asks for.
        if (standingRun >= 60) ++dwells;  // half a minute at a record each 0.5 s
        longestStanding = std::max(longestStanding, standingRun);
        standingRun = 0;
        // The SOC is a whole percentage, and one percent of a 50 kWh pack is 0.5 kWh, so the small
        // pack lets the drop show soon after the charge.
        if (charged && b[kSoc].get<int64_t>() < 100) drovePastCharge = true;
        ASSERT_EQ(b[kVehicleState], 1);
      }
    }
    // The odometer grew by what the positions show, to its one decimal.
    EXPECT_NEAR(records.back()[kMileage].get<double>() - records.front()[kMileage].get<double>(), driven / 1000,
                0.15);
    EXPECT_GE(dwells, 2u) << "both ends of the route";
    EXPECT_TRUE(charged);
    EXPECT_TRUE(drovePastCharge) << "it drove on, its SOC falling from the full charge";
    EXPECT_LT(cornerSpeed, straightSpeed);
    EXPECT_LT(cornerSpeed, 25);
  }
}

TEST_F(DynamicsStreamTest, PackValuesStayInTheStandardsRanges) {
  // Plain true turns dynamics on without any settings of the test's own.
  const auto trucks = run("true", 400);
  for (const auto& [id, records] : trucks) {
    SCOPED_TRACE(fmt::format("truck {}", id));
    for (const Json& r : records) {
      // Named rows, so that a failure says which value left its range; both limits are themselves
      // allowed.
      const struct {
        const char* name;
        double value, low, high;
      } checks[] = {
          {"soc", r[kSoc].get<double>(), 0, 100},
          {"total_voltage", r[kVoltage].get<double>(), 250, 1000},
          {"total_current", r[kCurrent].get<double>(), -1000, 1000},
          {"lowest_voltage_battery", r[kLowestCell].get<double>(), 2.5, 3.65},
          {"highest_voltage_battery", r[kHighestCell].get<double>(), 2.5, 3.65},
          {"lowest_temperature", r[kLowestTemperature].get<double>(), -40, 210},
          {"highest_temperature", r[kHighestTemperature].get<double>(), -40, 210},
          {"cumulative_mileage", r[kMileage].get<double>(), 5000, 999999.9},
          {"speed", r[testing::kSpeedField].get<double>(), 0, 220},
      };
      for (const auto& c : checks) {
        ASSERT_GE(c.value, c.low) << c.name;
        ASSERT_LE(c.value, c.high) << c.name;
      }
      ASSERT_GE(r[kHighestCell].get<double>(), r[kLowestCell].get<double>());
      ASSERT_GE(r[kHighestTemperature].get<int64_t>(), r[kLowestTemperature].get<int64_t>());
      // The total voltage has to fit the cells reported beside it: 352 V / 110 is 3.2 V, which
      // must lie within 0.002 V of the midpoint between the highest and lowest cell.
      ASSERT_NEAR(r[kVoltage].get<double>() / 110, (r[kHighestCell].get<double>() + r[kLowestCell].get<double>()) / 2,
                  0.002);
    }
  }
}

TEST_F(DynamicsStreamTest, TheSameSeedGivesEveryTruckTheSameValues) {
  // Two separate services with the same seed and route, so nothing but the seed can carry over
  // from one to the other.
  const auto first = run("true", 300);
  const auto second = run("true", 300);
  for (int id : {1, 2}) {
    SCOPED_TRACE(fmt::format("truck {}", id));
    ASSERT_GE(first.at(id).size(), 300u);
    ASSERT_GE(second.at(id).size(), 300u);
    // Compares just the first 300 records, as how many more arrive before the stop depends on
    // timing.
    for (size_t k = 0; k < 300; ++k) {
      // Copies, because the stamps are blanked before comparing and the maps are const.
      Json a = first.at(id)[k], b = second.at(id)[k];
      a[testing::kDataTimeField] = b[testing::kDataTimeField] = "";  // wall time stamps
      ASSERT_EQ(a, b) << k;
    }
  }
}

}  // namespace
}  // namespace uvivi
