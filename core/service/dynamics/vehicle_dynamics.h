// A truck that moves, uses and takes energy like a real one: its speed
// along its route, limited by its acceleration and braking, by the curves
// ahead and by the ends of the route, where it stops and dwells; the energy
// it draws and takes back; the state of its pack, as the fields of the
// telemetry record report them. Time is simulated: each step is what one
// record covers (0.5 s), whatever the multiplier.
//
// The model, per step of dt seconds, with v the speed, m the mass and s
// the distance along the route:
//   v' = clamp(target, v − brake·dt, v + accel·dt), where the target is the
//        cruise speed, lowered so that every curve ahead (its limit
//        √(lateral·R)) and the end of the route (speed 0) can still be
//        reached at the braking rate after this step;
//   s' = s + (v + v')/2 · dt;
//   F  = m·g·c_rr + ½·ρ·CdA·v̄² + m·(v' − v)/dt   (c_rr 0.006, CdA 6 m², ρ 1.2)
//   P  = F·v̄/η + P_aux when F ≥ 0 (η 0.9, P_aux 3 kW), F·v̄·0.6 + P_aux when
//        braking (regeneration); or kwh_per_km × the distance, when given;
//   the pack's energy falls by P·dt, SOC = energy / pack_kwh;
//   current I = P / V, the pack's voltage V = cells × OCV(SOC) − I·R (110
//        LFP cells in series, R 30 mΩ); a charger's power tapers over the
//        last tenth of the SOC; the probes' temperature relaxes
//        towards ambient + 0.06 °C per kW drawn, with a time constant of
//        10 minutes.
//
// One object per truck, used by its task alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/service/common/random.h"
#include "core/service/datafiles/route.h"
#include "core/service/state/scenario.h"
#include "core/service/text/timestamp.h"

namespace uvivi {

// A route's shape for driving it either way: the distance of each point
// from the first, and the speed each point allows (its curve's). Shared by
// the trucks of a route.
class RouteGeometry {
 public:
  RouteGeometry(const RouteList& route, double lateralMps2);
  size_t size() const { return points_.size(); }
  double length() const { return distance_.empty() ? 0 : distance_.back(); }
  double distance(size_t i) const { return distance_[i]; }
  double limit(size_t i) const { return limit_[i]; }  // m/s
  const RoutePoint& point(size_t i) const { return points_[i]; }

 private:
  RouteList points_;               // consecutive duplicates left out
  std::vector<double> distance_;   // metres from the first point
  std::vector<double> limit_;      // m/s: 0 at the ends, the curve's limit between
};

// What a record reports of the truck's state.
struct VehicleReading {
  double latitude = 0;
  double longitude = 0;
  double trueSpeedKmh = 0;
  double speedKmh = 0;       // as reported: noise added, one decimal, never below 0; 0 when standing
  double odometerKm = 0;     // one decimal
  int64_t soc = 0;           // per cent
  int64_t chargingState = 3;  // 1 parked charging, 2 regenerating while driving, 3 not charging, 4 charge complete
  int64_t operationMode = 1;  // 1 electric drive
  int64_t vehicleState = 1;   // 1 started, 2 off
  double totalVoltage = 0;    // V, one decimal
  double totalCurrent = 0;    // A, one decimal: positive drawn, negative charging
  double highestCellV = 0;    // three decimals
  double lowestCellV = 0;
  int64_t highestTempC = 0;
  int64_t lowestTempC = 0;
};

class VehicleDynamics {
 public:
  // `hydrogen`: the SOC stands for the tank, which is refuelled, not
  // charged. `start`: the wall time its simulated clock starts from.
  VehicleDynamics(const DynamicsSettings& settings, uint64_t seed, bool hydrogen, Instant start);

  // Begins a leg of `geometry`, backwards when `reversed`, carrying
  // `loadT` tonnes: standing at its first point, with a cruise speed drawn
  // for it.
  void startLeg(std::shared_ptr<const RouteGeometry> geometry, bool reversed, double loadT);
  // One step of driving; nothing once the leg's end is reached.
  void drive(double dtS);
  bool arrived() const { return arrived_; }
  // The index of the next point of the route in driving order.
  int64_t nextPoint() const;

  // Begins the stay at the end just reached: its length is drawn, and a
  // truck whose SOC is under charge_below charges (or refuels) in it, for
  // as long as that takes.
  void startDwell();
  void dwell(double dtS);
  bool dwellOver() const { return dwellLeftS_ <= 0 && !charging_; }

  // The record's values now; draws the speed's noise.
  VehicleReading reading();
  // Simulated seconds driven and dwelt so far.
  double elapsedS() const { return elapsedS_; }
  // The truck's simulated clock: its start plus those seconds; what
  // data_time says when `simulatedClock()`.
  Instant simulatedNow() const;
  bool simulatedClock() const { return settings_.simulatedClock; }

 private:
  double targetSpeed(double v, double dtS) const;
  void useEnergy(double kw, double dtS);
  void advance(double metres);

  const DynamicsSettings settings_;
  const bool hydrogen_;
  const Instant start_;
  RandomSource random_;
  std::shared_ptr<const RouteGeometry> geometry_;
  bool reversed_ = false;
  double position_ = 0;   // metres from the geometry's first point
  size_t segment_ = 0;    // the segment holding the position: points segment_ and segment_ + 1
  double speed_ = 0;      // m/s
  double cruise_ = 0;     // m/s
  double massKg_ = 0;
  bool arrived_ = true;
  bool dwelling_ = false;  // at an end, after the leg
  double energyKwh_ = 0;
  double odometerKm_ = 0;
  double powerKw_ = 0;    // drawn from the pack in the last step (negative: taken in)
  double temperatureC_ = 0;
  double dwellLeftS_ = 0;
  bool charging_ = false;
  bool charged_ = false;  // a charge ended in this dwell
  double elapsedS_ = 0;
};

}  // namespace uvivi
