/*
 * Checks how a truck drives a leg of its route: positions are interpolated between route points,
 * each becomes a telemetry record, and a pause scaled by the speed multiplier follows. Rounding
 * and interpolation are tested alone first. The fixture's tests then encode records directly or
 * run runRouteSegment on the event loop, and read the results from a fake publisher and a captured
 * log. A leg yields true when driven to its end and false when the stop signal ended it. The last
 * test sends a leg through a real broker to a subscriber.
 */
#include "core/service/truck/driving.h"

#include "core/service/json/json_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/state/speed.h"
#include "tests/support/fake_publisher.h"
#include "tests/support/fast_timings.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/truck_parts.h"
#include "tests/support/telemetry_record.h"
#include "tests/support/vectors.h"

namespace uvivi {
namespace {

using testing::bitsOfDouble;
using testing::doubleFromBits;
using testing::FakePublisher;
using testing::readVectors;

// Results are compared as bit patterns, because == on doubles would take -0.0 for 0.0 and would
// never match a NaN with itself.
TEST(RoundToTest, MatchesReferenceVectors) {
  for (const auto& v : readVectors("roundto.jsonl")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    const double input = doubleFromBits(v.at("input").at("bits"));
    EXPECT_EQ(bitsOfDouble(roundTo(input, 1)), bitsOfDouble(doubleFromBits(v.at("round1").at("bits"))));
    EXPECT_EQ(bitsOfDouble(roundTo(input, 6)), bitsOfDouble(doubleFromBits(v.at("round6").at("bits"))));
  }
  // Halves round away from zero on both sides. 0.25 and -0.25 are exact in binary, so these are
  // true ties, where rounding to even would give 0.2 and -0.2.
  EXPECT_EQ(roundTo(0.25, 1), 0.3);
  EXPECT_EQ(roundTo(-0.25, 1), -0.3);
}

TEST(InterpolateTest, MatchesReferenceVectors) {
  for (const auto& v : readVectors("interpolate.jsonl")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    // The two attributes differ so that the check on 4 below proves that new points take the
    // attribute of the point the truck is leaving, not of the one it approaches.
    const RoutePoint p1{doubleFromBits(v["p1"]["lon"]["bits"]), doubleFromBits(v["p1"]["lat"]["bits"]), 4};
    const RoutePoint p2{doubleFromBits(v["p2"]["lon"]["bits"]), doubleFromBits(v["p2"]["lat"]["bits"]), 9};
    const RouteList points = interpolate(p1, p2, 10);
    ASSERT_EQ(points.size(), v["points"].size());
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(bitsOfDouble(points[i].Longitude), bitsOfDouble(doubleFromBits(v["points"][i]["lon"]["bits"])));
      EXPECT_EQ(bitsOfDouble(points[i].Latitude), bitsOfDouble(doubleFromBits(v["points"][i]["lat"]["bits"])));
      EXPECT_EQ(points[i].Attribute, 4);
    }
  }
}

TEST(InterpolateTest, ExampleAndEmptySteps) {
  const RouteList points = interpolate({1.0, 2.0, 0}, {1.1, 2.0, 0}, 10);
  // The start point is left out and the end point included, so neighbouring pairs of a route don't
  // send their shared point twice. The comparison is exact: each longitude must be the very double
  // of its literal, without error built up from repeated addition.
  const double expected[] = {1.01, 1.02, 1.03, 1.04, 1.05, 1.06, 1.07, 1.08, 1.09, 1.1};
  ASSERT_EQ(points.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(points[i].Longitude, expected[i]);
    EXPECT_EQ(points[i].Latitude, 2.0);
  }
  // A step count of zero or less gives an empty list and must not be converted to a huge unsigned
  // size.
  EXPECT_TRUE(interpolate({1, 1, 0}, {2, 2, 0}, 0).empty());
  EXPECT_TRUE(interpolate({1, 1, 0}, {2, 2, 0}, -3).empty());
}

class DrivingTest : public ::testing::Test {
 protected:
  // The order, VIN and waybill are set to fixed values so that a whole record can be predicted.
  // Trucks made by one test share publisher_, so its message counts add up over their legs.
  std::unique_ptr<Truck> makeTruck(RouteList route, std::string routeName = "route2") {
    auto t = newTruck(7, std::make_shared<const RouteList>(std::move(route)), publisher_, 30, routeName, "C1", "李四");
    t->OrderId = "MO1";
    t->Vin = "LHGCM82633A000002";
    t->Waybill = "PAC000000002";
    return t;
  }
  // Must stay the first member: telemetry_ and stopPtr_ are built from it, and members are
  // initialised in the order of declaration and destroyed in reverse.
  testing::TruckParts parts_;
  // Built once, before a test's body runs. Tests that later change the pause or logRecords in
  // parts_ rely on a leg seeing the new value through this context.
  const TelemetryContext telemetry_ = parts_.telemetry();
  std::shared_ptr<FakePublisher> publisher_ = std::make_shared<FakePublisher>();
  StopSignalPtr stopPtr_ = std::make_shared<StopSignal>(parts_.loop.executor());
  StopSignal& stop_ = *stopPtr_;
};

// The keys of a telemetry record, in the order of its values (also their byte order).
constexpr std::array<std::string_view, 27> dataFieldOrder = {
    "alarm_level", "charging_state", "coal_pickup_order", "cumulative_mileage", "data_time",
    "driver_status", "driver_status_original", "general_alarm", "highest_temperature",
    "highest_voltage_battery", "latitude", "longitude", "lowest_temperature", "lowest_voltage_battery",
    "operation_mode", "order_id", "phonenumber", "soc", "speed", "subsystem_number", "total_current",
    "total_voltage", "vehicle_id", "vehicle_state", "vehicle_type", "vin", "waybill"};

TEST_F(DrivingTest, RecordHoldsTheValuesInKeyOrder) {
  auto t = makeTruck({});
  std::string out;
  ASSERT_TRUE(appendTelemetryRecord(out, *t, {110.5, 40.25, 3}, 57.0, "2026-01-02 03:04:05").ok());
  const auto record = nlohmann::json::parse(out);
  ASSERT_EQ(record.size(), dataFieldOrder.size());
  // The record is a plain array without keys, so a value's place is its meaning. Later tests read
  // it by index: 10 is latitude, 11 longitude, 18 speed and 24 vehicle type.
  const nlohmann::json expected = {0, 0, "C1", 15003.7, "2026-01-02 03:04:05", "run", "正常", 0, 43, 3.65, 40.25,
                                   110.5, 22, 3.29, 0, "MO1", "13600001111", 82, 57.0, 1, 13.4, 351.2, "Truck-7", 0,
                                   "electric", "LHGCM82633A000002", "PAC000000002"};
  // Parsed JSON numbers compare by value, so 57 equals 57.0 here; only the comparisons of text
  // below pin how a number is written.
  EXPECT_EQ(record, expected);
  // Byte for byte what the JSON writer makes of the values, the ones written
  // from their ready text included.
  EXPECT_EQ(out, writeJson(expected).value());
  EXPECT_NE(out.find(",57,1,"), std::string::npos);  // a whole speed has no decimal point
  EXPECT_TRUE(std::is_sorted(dataFieldOrder.begin(), dataFieldOrder.end()));
}

// With dynamics the pack, state and mileage values are the truck's, in the
// same places; the rest is as without.
TEST_F(DrivingTest, RecordCarriesTheVehicleValuesOfATruckWithDynamics) {
  auto t = makeTruck({});
  VehicleReading v;
  v.odometerKm = 123456.7;
  v.soc = 64;
  v.chargingState = 1;
  v.operationMode = 1;
  v.vehicleState = 1;
  v.totalVoltage = 389.4;
  v.totalCurrent = -612.5;
  v.highestCellV = 3.545;
  v.lowestCellV = 3.535;
  v.highestTempC = 31;
  v.lowestTempC = 28;
  std::string out;
  // The null pointer stands for no record faults; the vehicle reading comes after it. The expected
  // speed is written 0, as a whole number again.
  ASSERT_TRUE(appendTelemetryRecord(out, RecordTexts(*t), {110.5, 40.25, 3}, 0.0, "2026-01-02 03:04:05", nullptr, &v)
                  .ok());
  const nlohmann::json expected = {0, 1, "C1", 123456.7, "2026-01-02 03:04:05", "run", "正常", 0, 31, 3.545, 40.25,
                                   110.5, 28, 3.535, 1, "MO1", "13600001111", 64, 0, 1, -612.5, 389.4, "Truck-7", 1,
                                   "electric", "LHGCM82633A000002", "PAC000000002"};
  EXPECT_EQ(nlohmann::json::parse(out), expected);
  EXPECT_EQ(out, writeJson(expected).value());
}

TEST_F(DrivingTest, EveryMalformationBreaksTheRecordAndNoneLeavesItAsItIs) {
  auto t = makeTruck({});
  std::string plain;
  ASSERT_TRUE(appendTelemetryRecord(plain, *t, {110.5, 40.25, 3}, 57.0, "2026-01-02 03:04:05").ok());
  ASSERT_TRUE(testing::telemetryRecord(plain));
  std::string same;
  // Passing faults that draw nothing must give the same bytes as passing no faults at all.
  const RecordFaults none;
  ASSERT_TRUE(appendTelemetryRecord(same, *t, {110.5, 40.25, 3}, 57.0, "2026-01-02 03:04:05", &none).ok());
  EXPECT_EQ(same, plain);
  for (const Malformation kind : {Malformation::kCutShort, Malformation::kWrongType, Malformation::kFieldMissing}) {
    for (size_t field = 0; field < 27; ++field) {
      // The fractions cover both ends of a cut: 0.0 must still leave some text, and 0.999 must
      // still remove some.
      for (const double cut : {0.0, 0.3, 0.999}) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(kind) << " field " << field << " cut " << cut);
        RecordFaults draws;
        draws.malformation = kind;
        draws.field = field;
        draws.cutFraction = cut;
        // The record is appended to text already in the buffer. A cut measured from the start of
        // the buffer instead of the record would damage this prefix, which is 8 characters long
        // and is removed again below.
        std::string out = "[prefix]";
        ASSERT_TRUE(appendTelemetryRecord(out, *t, {110.5, 40.25, 3}, 57.0, "2026-01-02 03:04:05", &draws).ok());
        ASSERT_TRUE(out.starts_with("[prefix]"));
        const std::string record = out.substr(8);
        EXPECT_FALSE(testing::telemetryRecord(record)) << record;
        if (kind == Malformation::kCutShort) {
          EXPECT_TRUE(plain.starts_with(record));
          EXPECT_LT(record.size(), plain.size());
          EXPECT_FALSE(record.empty());
        } else {
          // Still JSON: an array one value short, or with one value of
          // another type.
          const auto parsed = nlohmann::json::parse(record);
          EXPECT_EQ(parsed.size(), kind == Malformation::kFieldMissing ? 26u : 27u);
        }
      }
    }
  }
}

TEST_F(DrivingTest, UnderAScenarioALegSendsWhatTheFaultsDrawAndTheViewKeepsTheTruePosition) {
  Scenario scenario;
  // Probability 1 makes duplication certain, so the counts below are exact: 10 positions give 20
  // messages, each copy right behind its original.
  scenario.duplicateP = 1;
  scenario.gpsNoiseM = 20;
  // Both points lie on latitude 2.0, so any other latitude in a record can come only from the
  // position noise.
  auto t = makeTruck({{1.0, 2.0, 0}, {1.1, 2.0, 0}});
  t->faults = std::make_unique<DeviceFaults>(std::make_shared<const Scenario>(scenario), 1, &parts_.metrics, t->view,
                                             Instant{}, parts_.timings.positionPause);
  EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  const auto records = publisher_->payloads("vehicle/sim/data");
  ASSERT_EQ(records.size(), 20u);
  for (size_t k = 0; k < records.size(); k += 2) {
    EXPECT_EQ(records[k], records[k + 1]);
    const auto r = testing::telemetryRecord(records[k]);
    ASSERT_TRUE(r);
    // 20 m of drift: off the route's latitude, by less than 0.002 degrees.
    const double lat = (*r)[testing::kLatitudeField];
    EXPECT_NE(lat, 2.0);
    // A degree of latitude is about 111 km, so 20 m is about 0.00018 degrees and the bound of
    // 0.002 leaves roughly tenfold room for a large draw.
    EXPECT_NEAR(lat, 2.0, 0.002);
  }
  // The view keeps the position before noise and counts a duplicated record once: 10 records
  // published, although 20 messages went out. The log below has a line for each message.
  const TruckSnapshot view = t->view->snapshot();
  EXPECT_EQ(view.latitude, 2.0);
  EXPECT_EQ(view.recordsPublished, 10u);
  EXPECT_EQ(view.faults[static_cast<size_t>(FaultKind::kDuplicate)], 10u);
  EXPECT_EQ(parts_.metrics.faultsInjected[static_cast<size_t>(FaultKind::kDuplicate)].load(), 10u);
  EXPECT_EQ(parts_.captured.countLines("卡车 7 (route2) 发布数据: ["), 20u);
}

TEST_F(DrivingTest, TheRecordCarriesItsTrucksVehicleTypeAsJsonText) {
  // The last type holds quotes, a newline and non-ASCII text, so it survives parsing only if it
  // was escaped when written into the record.
  for (const std::string type : {"electric", "hydrogen", "柴油 \"B7\"\n"}) {
    auto t = makeTruck({});
    t->VehicleType = type;
    std::string out;
    ASSERT_TRUE(appendTelemetryRecord(out, *t, {1, 2, 0}, 50, "x").ok());
    EXPECT_EQ(nlohmann::json::parse(out)[24], type) << out;
  }
}

TEST_F(DrivingTest, NonFiniteCoordinateFailsTheRecord) {
  auto t = makeTruck({});
  std::string out;
  // JSON has no form for infinity, so the encoder must report an error instead of writing a record
  // that no reader could parse.
  auto err = appendTelemetryRecord(out, *t, {std::numeric_limits<double>::infinity(), 1, 0}, 50, "x");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "json: unsupported value: +Inf");
}

TEST_F(DrivingTest, TwoPointLegPublishesTenRecordsEndingAtSecondPoint) {
  // The end point has more than six decimals to show the rounding in the record: 1.12345675
  // becomes 1.123457 and 2.0000004 becomes 2.0.
  auto t = makeTruck({{1.0, 2.0, 0}, {1.12345675, 2.0000004, 0}});
  EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  const auto records = publisher_->payloads("vehicle/sim/data");
  ASSERT_EQ(records.size(), 10u);
  for (const auto& text : records) {
    const auto r = nlohmann::json::parse(text);
    ASSERT_EQ(r.size(), 27u);
    // The speed varies from record to record, so only its range and its single decimal are
    // checked: rounding it to one decimal again must change nothing.
    const double speed = r[18];
    EXPECT_GE(speed, 20.0);
    EXPECT_LE(speed, 100.0);
    EXPECT_EQ(roundTo(speed, 1), speed);
  }
  const auto last = nlohmann::json::parse(records.back());
  EXPECT_EQ(last[11].get<double>(), 1.123457);
  EXPECT_EQ(last[10].get<double>(), 2.0);
  EXPECT_EQ(parts_.captured.countLines("卡车 7 (route2) 发布数据: ["), 10u);
}

TEST_F(DrivingTest, InboundLegDrivesTheSharedListBackwards) {
  const RouteList route{{1, 10, 1}, {2, 20, 2}, {3, 30, 3}};
  // A reversed leg maps index 0 to the last point of the list and leaves the list itself in its
  // order, so one route can serve both directions.
  const RouteLeg inbound(route, /*reversed=*/true);
  ASSERT_EQ(inbound.size(), 3u);
  EXPECT_EQ(inbound[0], (RoutePoint{3, 30, 3}));
  EXPECT_EQ(inbound[2], (RoutePoint{1, 10, 1}));
  auto t = makeTruck(route);
  EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, RouteLeg(*t->Route, true))));
  const auto records = publisher_->payloads("vehicle/sim/data");
  ASSERT_EQ(records.size(), 20u);
  const auto first = nlohmann::json::parse(records.front());
  // The first step from 3 towards 2 is a tenth of the way, 2.9, and the latitude goes from 30 to
  // 29 in the same step. Three points make two pairs, hence 20 records.
  EXPECT_EQ(first[11].get<double>(), 2.9);  // longitude: just after the last point, heading back
  EXPECT_EQ(first[10].get<double>(), 29.0);
  const auto last = nlohmann::json::parse(records.back());
  EXPECT_EQ(last[11].get<double>(), 1.0);
  EXPECT_EQ(last[10].get<double>(), 10.0);
}

TEST_F(DrivingTest, ShortLegsPublishNothingAndMakeNoStopTest) {
  // Fired before the legs start, to show that a route of zero or one point has no pair to drive
  // and so never reaches a stop test: the leg still yields true and logs no stop.
  stop_.fire();
  for (RouteList route : {RouteList{}, RouteList{{1, 2, 0}}}) {
    auto t = makeTruck(route);
    EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  }
  EXPECT_TRUE(publisher_->messages().empty());
  EXPECT_TRUE(parts_.captured.lines().empty());
}

TEST_F(DrivingTest, FiredStopEndsLegBeforeAnyRecord) {
  stop_.fire();
  auto t = makeTruck({{1, 2, 0}, {2, 3, 0}, {3, 4, 0}});
  EXPECT_FALSE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  EXPECT_TRUE(publisher_->messages().empty());
  // The whole log is compared, so the stop must be reported exactly once and nothing else may be
  // logged.
  EXPECT_EQ(parts_.captured.lines(), std::vector<std::string>{"卡车 7 模拟被停止"});
}

// Fires the stop signal after a number of publications.
class StoppingPublisher : public Publisher {
 public:
  // The signal is held by reference and must outlive the publisher. `after` counts from 1: with 3,
  // the third publication fires it.
  StoppingPublisher(StopSignal& stop, int after) : stop_(stop), left_(after) {}
  void publish(TopicKind, std::string_view, std::string_view, PublishCompletion done) override {
    ++published;
    // Fires while the publication is still under way, before its completion is called, so this
    // record counts as sent and the stop can act only on the next one. Later calls take the
    // counter below zero and don't fire again.
    if (--left_ == 0) stop_.fire();
    done(Status{});
  }
  std::atomic<int> published{0};

 private:
  StopSignal& stop_;
  int left_;
};

TEST_F(DrivingTest, StopDuringLegEndsItAtTheNextStopTest) {
  auto stopping = std::make_shared<StoppingPublisher>(stop_, 3);
  auto t = newTruck(7, std::make_shared<const RouteList>(RouteList{{1, 2, 0}, {2, 3, 0}, {3, 4, 0}}), stopping, 0,
                    "route1", "C", "x");
  EXPECT_FALSE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  // The leg has 20 positions, but the stop fired in the third publication is noticed before a
  // fourth is sent.
  EXPECT_EQ(stopping->published.load(), 3);
  EXPECT_EQ(parts_.captured.countLines("卡车 7 模拟被停止"), 1u);
}

TEST_F(DrivingTest, FailedPublicationIsLoggedAndTheLegGoesOn) {
  publisher_->setFailure("The client is not currently connected.");
  auto t = makeTruck({{1, 2, 0}, {2, 3, 0}});
  EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  // One line for each of the 10 positions: a failed publication is neither retried nor allowed to
  // end the leg, which still yields true.
  EXPECT_EQ(parts_.captured.countLines("卡车 7 发布 MQTT 数据消息失败: The client is not currently connected."), 10u);
}

TEST_F(DrivingTest, RecordLinesSwitchedOffLeaveTheOtherLines) {
  parts_.logRecords = false;
  auto t = makeTruck({{1, 2, 0}, {2, 3, 0}, {3, 4, 0}});
  EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  EXPECT_EQ(publisher_->payloads("vehicle/sim/data").size(), 20u);
  EXPECT_EQ(parts_.captured.countLines("发布数据"), 0u);
  // Failures are still logged.
  publisher_->setFailure("The client is not currently connected.");
  EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  // The first leg succeeded, so all 20 failures come from the second one: two pairs of ten
  // positions.
  EXPECT_EQ(parts_.captured.countLines("卡车 7 发布 MQTT 数据消息失败: The client is not currently connected."), 20u);
  stop_.fire();
  EXPECT_FALSE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  EXPECT_EQ(parts_.captured.countLines("卡车 7 模拟被停止"), 1u);
}

TEST_F(DrivingTest, PauseFollowsTheMultiplier) {
  parts_.timings.positionPause = std::chrono::milliseconds(20);
  // Dividing 20 ms by 1e9 gives far less than a clock tick.
  parts_.speed.set(1e9);  // pause of 0: next position at once
  auto t = makeTruck({{1, 2, 0}, {2, 3, 0}});
  const auto t0 = std::chrono::steady_clock::now();
  parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route));
  // At normal speed ten pauses of 20 ms take 200 ms, so finishing within 150 ms shows that they
  // were shortened.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  parts_.speed.set(0.5);  // 40 ms per position
  const auto t1 = std::chrono::steady_clock::now();
  parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route));
  // Ten positions at 40 ms each. The sum also shows that the last position is followed by a pause.
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(400));
}

TEST_F(DrivingTest, APauseOfCenturiesEndsAtOnceWhenTheRunStops) {
  // 500 ms divided by 1e-320 is centuries; the pause used to ignore the stop,
  // so /stop never returned.
  parts_.speed.set(1e-320);
  auto t = makeTruck({{1, 2, 0}, {2, 3, 0}});
  // Spawned with a future instead of loop.run(), which would block this thread until the leg ends;
  // the test needs it free to fire the stop during the pause.
  auto leg = asio::co_spawn(parts_.loop.executor(), runRouteSegment(telemetry_, *t, stop_, *t->Route), asio::use_future);
  ASSERT_TRUE(publisher_->waitForCount("vehicle/sim/data", 1, std::chrono::seconds(5)));
  EXPECT_EQ(leg.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // pausing
  const auto t0 = std::chrono::steady_clock::now();
  stopPtr_->fire();
  ASSERT_EQ(leg.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(leg.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Still the single record from before the pause: the stop ended the leg and didn't merely let it
  // go on to the next position.
  EXPECT_EQ(publisher_->payloads("vehicle/sim/data").size(), 1u);
  EXPECT_EQ(parts_.captured.countLines("卡车 7 模拟被停止"), 1u);
}

TEST_F(DrivingTest, APauseUnderWayFollowsAChangeOfSpeed) {
  // A pause used to keep the length computed at its start: after a tiny
  // multiplier the trucks stayed silent long after the speed was back.
  parts_.timings.positionPause = std::chrono::milliseconds(20);
  // With 1e-3 a pause of 20 ms becomes 20 s, long but finite. With 1e-320 the quotient is beyond
  // the range of a double, so the pause has no finite length to take a fraction of.
  for (const double tiny : {1e-3, 1e-320}) {
    SCOPED_TRACE(tiny);
    // The publisher keeps its messages over both rounds, so counts are relative: the second round
    // starts at 10 and ends at 20.
    const size_t before = publisher_->payloads("vehicle/sim/data").size();
    parts_.speed.set(tiny);
    auto t = makeTruck({{1, 2, 0}, {2, 3, 0}});
    auto leg = asio::co_spawn(parts_.loop.executor(), runRouteSegment(telemetry_, *t, stop_, *t->Route), asio::use_future);
    ASSERT_TRUE(publisher_->waitForCount("vehicle/sim/data", before + 1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(publisher_->payloads("vehicle/sim/data").size(), before + 1);  // pausing
    const auto t0 = std::chrono::steady_clock::now();
    parts_.speed.set(1);
    ASSERT_EQ(leg.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(leg.get());
    // At multiplier 1 the leg's pauses add up to about 200 ms. Had the pause under way kept its
    // length, the first round alone would need 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(publisher_->payloads("vehicle/sim/data").size(), before + 10);
  }
}

TEST_F(DrivingTest, AChangeOfSpeedKeepsTheFractionOfThePauseAlreadyWaited) {
  // The bounds allow for timer slack but still tell the rules apart. At 0.5, starting the pause
  // afresh would take 200 + 800 = 1000 ms, which the upper limit excludes; in the two faster
  // cases, ignoring the change would take the full 400 ms, above their limit of 380.
  const struct {
    double to;
    std::chrono::milliseconds least, most;  // of the whole pause
  } cases[] = {
      {0.5, std::chrono::milliseconds(550), std::chrono::milliseconds(1000)},  // half left, at half speed: 200 + 400
      {4, std::chrono::milliseconds(240), std::chrono::milliseconds(380)},     // half left, at 4x: 200 + 50
      {1e12, std::chrono::milliseconds(190), std::chrono::milliseconds(380)},  // the rest is nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // Reset for each case, since the one before left its own multiplier behind and the first half
    // of the pause must run at normal speed.
    parts_.speed.set(1);
    StopSignal stop(parts_.loop.executor());
    // The lambda itself is passed, not the task from calling it, so that co_spawn keeps the
    // closure alive while the coroutine uses its captured references.
    auto pause = asio::co_spawn(
        parts_.loop.executor(),
        [&]() -> Task<bool> {
          Waiter waiter(co_await asio::this_coro::executor);
          co_return co_await sleepAtSpeed(parts_.speed, stop, waiter, std::chrono::milliseconds(400));
        },
        asio::use_future);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    parts_.speed.set(c.to);
    ASSERT_EQ(pause.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // False means that the pause ran out without a stop, the opposite sense of runRouteSegment's
    // result.
    EXPECT_FALSE(pause.get());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
  }
}

TEST_F(DrivingTest, APositionThatCannotBeEncodedIsFollowedByThePause) {
  // Interpolating between these overflows to infinity: no record can be
  // written. The truck used to go on at once, spinning at full CPU.
  parts_.timings.positionPause = std::chrono::milliseconds(20);
  // The difference of the two longitudes is -2e308, beyond the largest double of about 1.8e308, so
  // it becomes infinite although both end points are finite.
  auto t = makeTruck({{1e308, 1e308, 0}, {-1e308, -1e308, 0}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(parts_.loop.run(runRouteSegment(telemetry_, *t, stop_, *t->Route)));
  // Ten pauses of 20 ms make 200 ms; the limit is a little lower to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(180));
  EXPECT_TRUE(publisher_->messages().empty());
  // The searched text ends before the value, so the line counts whichever non-finite number the
  // encoder met. An encoding error doesn't end the leg: all ten positions are tried.
  EXPECT_EQ(parts_.captured.countLines("卡车 7 JSON 编码错误: json: unsupported value: "), 10u);
}

}  // namespace
}  // namespace uvivi

namespace uvivi {
namespace {

TEST(DrivingBrokerTest, RouteFileLegArrivesAsExactlyTenRecordsPerPair) {
  using namespace std::chrono_literals;
  testing::TestBroker broker;
  // Connected before the truck publishes, because a subscriber that joins later would miss the
  // first records and the exact count would fail.
  testing::TestSubscriber subscriber(broker.host());
  testing::TempDir dir;
  // Five points make four pairs and so 40 records. One point has a third number and the others
  // don't, so the loader meets both forms in one file.
  dir.write("route.json", "[[89.15,44.75],[89.16,44.76,3],[89.17,44.77],[89.18,44.79],[89.2,44.8]]");
  testing::TruckParts parts;
  auto route = loadRouteFromFile(dir.file("route.json"), parts.log);
  ASSERT_TRUE(route.ok());
  {
    // The client, truck and stop signal live only in this block. Their release at its end lets the
    // count of broker clients fall, which the last check waits for.
    auto client = parts.connect(broker.host());
    ASSERT_TRUE(client.ok());
    auto t = newTruck(1, std::make_shared<const RouteList>(route.value()), client.value(), 0, "route1", "C", "x");
    t->VehicleType = "hydrogen";
    StopSignal stop(parts.loop.executor());
    EXPECT_TRUE(parts.loop.run(runRouteSegment(parts.telemetry(), *t, stop, *t->Route)));
  }
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 40, 10s));
  // Waiting for 40 records proves only that there are enough; the extra time lets any surplus
  // arrive before the exact count is taken.
  std::this_thread::sleep_for(100ms);
  const auto records = subscriber.payloads("vehicle/sim/data");
  ASSERT_EQ(records.size(), 40u);
  for (const auto& text : records) {
    const auto r = nlohmann::json::parse(text);
    ASSERT_EQ(r.size(), 27u);
    EXPECT_EQ(r[24], "hydrogen");
  }
  EXPECT_EQ(nlohmann::json::parse(records.back())[11], 89.2);
  // Waits for the connection's own work on the loop to finish while the broker and the parts it
  // uses still exist.
  EXPECT_TRUE(parts.brokerClients.waitFor(10s));
}

}  // namespace
}  // namespace uvivi
