// The dynamics of one truck, step by step: motion within its limits along
// straights and through a corner, a stop at each end, the pack's values
// against each other, charging and refuelling in a dwell, and the same
// draws for the same seed.
#include "core/service/dynamics/vehicle_dynamics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/local_metres.h"

namespace uvivi {
namespace {

constexpr double kStep = 0.5;  // simulated seconds a record covers

// A route east along a parallel, `metres` long, a point every `spacing` m.
RouteList straight(double metres, double spacing, double lon = 89.0, double lat = 44.0) {
  RouteList route;
  const double perDegree = testing::kMetresPerDegree * std::cos(lat * M_PI / 180.0);
  for (double d = 0; d <= metres + 1e-9; d += spacing) route.push_back(RoutePoint{lon + d / perDegree, lat, 0});
  return route;
}

// East for 2 km, then a right angle to the north for 2 km.
RouteList corner() {
  RouteList route = straight(2000, 100);
  const RoutePoint turn = route.back();
  for (int i = 1; i <= 20; ++i) route.push_back(RoutePoint{turn.Longitude, turn.Latitude + i * 100 / testing::kMetresPerDegree, 0});
  return route;
}

double metresBetween(const VehicleReading& a, const VehicleReading& b) {
  const auto [east, north] =
      testing::eastNorthMetres({a.latitude, a.longitude}, {b.latitude, b.longitude});
  return std::hypot(east, north);
}

DynamicsSettings quiet() {
  DynamicsSettings s;
  s.speedNoiseKmh = 0;
  return s;
}

// Drives a whole leg; the readings of every step.
std::vector<VehicleReading> driveLeg(VehicleDynamics& d, const std::shared_ptr<const RouteGeometry>& g, bool reversed,
                                     double loadT) {
  d.startLeg(g, reversed, loadT);
  std::vector<VehicleReading> out;
  while (!d.arrived()) {
    d.drive(kStep);
    out.push_back(d.reading());
    if (out.size() > 100000) break;
  }
  return out;
}

TEST(VehicleDynamicsTest, ALegKeepsToTheLimitsAndEndsStandingAtItsLastPoint) {
  const DynamicsSettings s = quiet();
  const RouteList route = straight(5000, 250);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "inbound" : "outbound");
    auto geometry = std::make_shared<const RouteGeometry>(route, s.lateralMps2);
    VehicleDynamics d(s, 7, false, Instant{});
    const auto readings = driveLeg(d, geometry, reversed, 35.5);
    ASSERT_GT(readings.size(), 100u);
    ASSERT_LT(readings.size(), 100000u);
    double top = 0;
    VehicleReading before;
    before.latitude = (reversed ? route.back() : route.front()).Latitude;
    before.longitude = (reversed ? route.back() : route.front()).Longitude;
    before.odometerKm = readings.front().odometerKm;
    double driven = 0;
    for (size_t k = 0; k < readings.size(); ++k) {
      const VehicleReading& r = readings[k];
      const double dv = (r.trueSpeedKmh - before.trueSpeedKmh) / 3.6;
      ASSERT_LE(dv, s.accelMps2 * kStep + 1e-9) << k;
      ASSERT_GE(dv, -s.brakeMps2 * kStep - 1e-9) << k;
      const double metres = metresBetween(before, r);
      const double expected = (before.trueSpeedKmh + r.trueSpeedKmh) / 3.6 / 2 * kStep;
      ASSERT_NEAR(metres, expected, std::max(1.0, expected * 0.1)) << k;
      driven += metres;
      top = std::max(top, r.trueSpeedKmh);
      before = r;
    }
    // Cruising within the drawn range, at the last point (standing, or
    // braking into it), standing once it dwells there.
    EXPECT_GE(top, s.cruiseKmh.low - 0.5);
    EXPECT_LE(top, s.cruiseKmh.high + 0.5);
    EXPECT_LE(readings.back().trueSpeedKmh, s.brakeMps2 * kStep * 3.6);
    d.startDwell();
    d.dwell(kStep);
    EXPECT_EQ(d.reading().speedKmh, 0);
    const RoutePoint& end = reversed ? route.front() : route.back();
    EXPECT_NEAR(readings.back().latitude, end.Latitude, 1e-9);
    EXPECT_NEAR(readings.back().longitude, end.Longitude, 1e-9);
    EXPECT_NEAR(driven, 5000, 5);
    // The odometer grows by what was driven, to its one decimal.
    EXPECT_NEAR(readings.back().odometerKm - readings.front().odometerKm, driven / 1000, 0.15);
    for (size_t k = 1; k < readings.size(); ++k) ASSERT_GE(readings[k].odometerKm, readings[k - 1].odometerKm);
  }
}

// A start's load may be negative or absurdly large: the truck still drives
// its leg to the end, its pack within range.
TEST(VehicleDynamicsTest, AnyLoadOfAStartStillDrivesTheLegToItsEnd) {
  const DynamicsSettings s = quiet();
  auto geometry = std::make_shared<const RouteGeometry>(straight(1000, 100), s.lateralMps2);
  for (const double load : {-1e9, -15.0, 0.0, 1e9}) {
    SCOPED_TRACE(load);
    VehicleDynamics d(s, 9, false, Instant{});
    const auto readings = driveLeg(d, geometry, false, load);
    ASSERT_TRUE(d.arrived());
    ASSERT_LT(readings.size(), 100000u);
    for (const VehicleReading& r : readings) {
      ASSERT_TRUE(std::isfinite(r.totalCurrent));
      ASSERT_LE(std::abs(r.totalCurrent), 1000);
    }
  }
}

TEST(VehicleDynamicsTest, ACornerIsTakenSlowerThanTheStraightsWithinTheLateralLimit) {
  const DynamicsSettings s = quiet();
  const RouteList route = corner();
  auto geometry = std::make_shared<const RouteGeometry>(route, s.lateralMps2);
  VehicleDynamics d(s, 11, false, Instant{});
  const auto readings = driveLeg(d, geometry, false, 0);
  const RoutePoint& turn = route[20];
  double atCorner = 1e9, onStraight = 0;
  for (const VehicleReading& r : readings) {
    VehicleReading corner;
    corner.latitude = turn.Latitude;
    corner.longitude = turn.Longitude;
    const double fromCorner = metresBetween(r, corner);
    if (fromCorner < 15) atCorner = std::min(atCorner, r.trueSpeedKmh);
    if (fromCorner > 1000) onStraight = std::max(onStraight, r.trueSpeedKmh);
  }
  EXPECT_GT(onStraight, 55);
  // A right angle taking at most 30 m of each side: radius 30 m, so
  // √(1.5 × 30) m/s, about 24 km/h, at most.
  EXPECT_LT(atCorner, 25);
  EXPECT_LT(atCorner, onStraight / 2);
}

TEST(VehicleDynamicsTest, PackValuesStayInTheirRangesAndMoveWithPowerAndCharge) {
  DynamicsSettings s = quiet();
  s.chargeBelow = 99;  // every dwell charges
  s.chargeTo = 100;
  s.chargeKw = 300;
  auto geometry = std::make_shared<const RouteGeometry>(straight(20000, 500), s.lateralMps2);
  VehicleDynamics d(s, 3, false, Instant{});
  auto readings = driveLeg(d, geometry, false, 35.5);
  const int64_t socAfterDriving = readings.back().soc;
  const int64_t socBefore = readings.front().soc;
  EXPECT_LT(socAfterDriving, socBefore);  // 20 km loaded take about 30 kWh of 350
  // Accelerating draws current; the truck regenerates while it brakes.
  bool drew = false, regenerated = false;
  for (const VehicleReading& r : readings) {
    EXPECT_EQ(r.vehicleState, 1);
    if (r.totalCurrent > 100) drew = true;
    if (r.chargingState == 2) {
      regenerated = true;
      EXPECT_LT(r.totalCurrent, 0);
    }
  }
  EXPECT_TRUE(drew);
  EXPECT_TRUE(regenerated);
  d.startDwell();
  std::vector<VehicleReading> dwell;
  while (!d.dwellOver() && dwell.size() < 100000) {
    d.dwell(kStep);
    dwell.push_back(d.reading());
  }
  ASSERT_FALSE(dwell.empty());
  EXPECT_EQ(dwell.front().chargingState, 1);
  EXPECT_LT(dwell.front().totalCurrent, -500);  // 300 kW at about 370 V
  EXPECT_GT(dwell.front().totalVoltage, readings.back().totalVoltage);  // charging lifts the pack's voltage
  EXPECT_GE(dwell.back().soc, 100);
  EXPECT_EQ(dwell.back().chargingState, 4);  // complete, until it moves
  EXPECT_EQ(dwell.back().totalCurrent, 0);
  readings.insert(readings.end(), dwell.begin(), dwell.end());
  for (const VehicleReading& r : readings) {
    ASSERT_GE(r.soc, 0);
    ASSERT_LE(r.soc, 100);
    ASSERT_GT(r.totalVoltage, 0);
    ASSERT_LE(r.totalVoltage, 1000);
    ASSERT_GE(r.totalCurrent, -1000);
    ASSERT_LE(r.totalCurrent, 1000);
    ASSERT_GE(r.lowestCellV, 2.5);
    ASSERT_LE(r.highestCellV, 3.65);
    ASSERT_GE(r.highestCellV - r.lowestCellV, 0.005);
    ASSERT_LE(r.highestCellV - r.lowestCellV, 0.05);
    ASSERT_NEAR(r.totalVoltage / 110, (r.highestCellV + r.lowestCellV) / 2, 0.002);
    ASSERT_GE(r.lowestTempC, -40);
    ASSERT_LE(r.highestTempC, 210);
    ASSERT_GE(r.highestTempC, r.lowestTempC);
  }
  // Warmer after the fast charge than at the start.
  EXPECT_GT(dwell.back().highestTempC, readings.front().highestTempC);
}

TEST(VehicleDynamicsTest, ADwellIsDrawnAndAHydrogenTruckRefuelsWithoutCurrent) {
  struct Case {
    const char* name;
    bool hydrogen;
    double chargeBelow;
    int64_t chargingState;  // while it takes energy in
    int64_t vehicleState;
  };
  for (const Case& c : {Case{"parked only", false, 0, 3, 2}, Case{"hydrogen refuelling", true, 99, 3, 2}}) {
    SCOPED_TRACE(c.name);
    DynamicsSettings s = quiet();
    s.dwellMin = DrawRange{1, 1};
    s.chargeBelow = c.chargeBelow;
    s.chargeTo = 100;
    auto geometry = std::make_shared<const RouteGeometry>(straight(1000, 100), s.lateralMps2);
    VehicleDynamics d(s, 5, c.hydrogen, Instant{});
    const auto leg = driveLeg(d, geometry, false, 0);
    d.startDwell();
    std::vector<VehicleReading> dwell;
    while (!d.dwellOver() && dwell.size() < 100000) {
      d.dwell(kStep);
      dwell.push_back(d.reading());
    }
    // One minute at a record each 0.5 s; a refuel of ten minutes for a
    // full tank may take longer.
    EXPECT_GE(dwell.size(), 120u);
    for (const VehicleReading& r : dwell) {
      ASSERT_EQ(r.speedKmh, 0);
      ASSERT_EQ(r.latitude, leg.back().latitude);
      ASSERT_EQ(r.longitude, leg.back().longitude);
      ASSERT_EQ(r.chargingState, c.chargingState);
      ASSERT_EQ(r.vehicleState, c.vehicleState);
      ASSERT_EQ(r.totalCurrent, 0);
    }
    if (c.hydrogen) {
      EXPECT_GT(dwell.back().soc, leg.back().soc);
    } else {
      EXPECT_EQ(dwell.back().soc, leg.back().soc);
      EXPECT_EQ(dwell.size(), 120u);
    }
  }
}

TEST(VehicleDynamicsTest, TheSameSeedGivesTheSameTruckAndTheSimulatedClockRunsWithTheSteps) {
  const DynamicsSettings s;  // with the speed's noise
  auto geometry = std::make_shared<const RouteGeometry>(straight(3000, 200), s.lateralMps2);
  const auto run = [&](uint64_t seed) {
    VehicleDynamics d(s, seed, false, Instant{1767225600, 0});
    auto readings = driveLeg(d, geometry, false, 20);
    EXPECT_EQ(d.simulatedNow().seconds, 1767225600 + static_cast<int64_t>(readings.size() * kStep));
    return readings;
  };
  const auto a = run(42), b = run(42), c = run(43);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(a[k].speedKmh, b[k].speedKmh) << k;
    ASSERT_EQ(a[k].odometerKm, b[k].odometerKm) << k;
    ASSERT_EQ(a[k].soc, b[k].soc) << k;
  }
  EXPECT_NE(a.front().odometerKm, c.front().odometerKm);
}

}  // namespace
}  // namespace uvivi
