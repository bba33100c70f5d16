#include "core/service/dynamics/vehicle_dynamics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace uvivi {
namespace {

constexpr double kMetresPerDegree = 6371008.8 * std::numbers::pi / 180.0;
constexpr double kGravity = 9.81;
constexpr double kRollingResistance = 0.006;
constexpr double kDragArea = 6.0;  // m², drag coefficient times frontal area
constexpr double kAirDensity = 1.2;
constexpr double kDriveEfficiency = 0.9;
constexpr double kRegenerationShare = 0.6;
constexpr double kAuxiliaryKw = 3;
constexpr double kCells = 110;
constexpr double kPackResistanceOhm = 0.03;
constexpr double kWarmingCPerKw = 0.06;
constexpr double kThermalTimeS = 600;
constexpr double kRefuelMinutes = 10;  // a hydrogen tank, empty to full
constexpr double kLongestTangentM = 30;  // how much of each side a curve at a point may take
constexpr double kSlowestCurveMps = 1;
constexpr double kArrivedWithinM = 0.05;
// What the motor gives at most, and takes back when braking: with them the
// pack's current stays within the records' ±1000 A.
constexpr double kMostDriveKw = 250;
constexpr double kMostRegenerationKw = 150;

// Open-circuit voltage of an LFP cell against its state of charge.
double cellOpenCircuitVolts(double soc) {
  static constexpr std::array<std::pair<double, double>, 8> curve = {
      {{0.0, 2.90}, {0.05, 3.15}, {0.10, 3.22}, {0.30, 3.27}, {0.60, 3.30}, {0.90, 3.33}, {0.97, 3.40}, {1.0, 3.50}}};
  soc = std::clamp(soc, 0.0, 1.0);
  for (size_t i = 1; i < curve.size(); ++i) {
    if (soc <= curve[i].first) {
      const auto [s0, v0] = curve[i - 1];
      const auto [s1, v1] = curve[i];
      return v0 + (v1 - v0) * (soc - s0) / (s1 - s0);
    }
  }
  return curve.back().second;
}

double rounded(double v, double factor) { return std::round(v * factor) / factor; }

// The planar offset in metres from a to b, near enough for one segment.
std::pair<double, double> metresBetween(const RoutePoint& a, const RoutePoint& b) {
  const double midLatitude = (a.Latitude + b.Latitude) / 2 * std::numbers::pi / 180.0;
  return {(b.Longitude - a.Longitude) * kMetresPerDegree * std::cos(midLatitude),
          (b.Latitude - a.Latitude) * kMetresPerDegree};
}

}  // namespace

RouteGeometry::RouteGeometry(const RouteList& route, double lateralMps2) {
  for (const RoutePoint& p : route) {
    if (!points_.empty() && points_.back().Latitude == p.Latitude && points_.back().Longitude == p.Longitude) continue;
    points_.push_back(p);
  }
  const size_t n = points_.size();
  distance_.assign(n, 0.0);
  limit_.assign(n, 0.0);
  std::vector<std::pair<double, double>> steps;  // of each segment
  for (size_t i = 1; i < n; ++i) {
    steps.push_back(metresBetween(points_[i - 1], points_[i]));
    distance_[i] = distance_[i - 1] + std::hypot(steps.back().first, steps.back().second);
  }
  // A point between two segments turns by the angle between them; a curve
  // through it that takes at most half of each side (and kLongestTangentM)
  // has radius tangent / tan(angle / 2).
  for (size_t i = 1; i + 1 < n; ++i) {
    const auto [ax, ay] = steps[i - 1];
    const auto [bx, by] = steps[i];
    const double la = std::hypot(ax, ay);
    const double lb = std::hypot(bx, by);
    const double cosine = std::clamp((ax * bx + ay * by) / (la * lb), -1.0, 1.0);
    const double angle = std::acos(cosine);
    if (angle < 1e-9) {
      limit_[i] = std::numeric_limits<double>::infinity();
      continue;
    }
    const double tangent = std::min({la / 2, lb / 2, kLongestTangentM});
    const double radius = tangent / std::tan(angle / 2);
    limit_[i] = std::max(kSlowestCurveMps, std::sqrt(lateralMps2 * radius));
  }
}

VehicleDynamics::VehicleDynamics(const DynamicsSettings& settings, uint64_t seed, bool hydrogen, Instant start)
    : settings_(settings), hydrogen_(hydrogen), start_(start), random_(seed) {
  const auto draw = [this](const DrawRange& r) { return r.low + (r.high - r.low) * random_.unitInterval(); };
  odometerKm_ = draw(settings_.odometerKm);
  energyKwh_ = settings_.packKwh * draw(DrawRange{0.5, 0.95});
  temperatureC_ = settings_.ambientC;
}

void VehicleDynamics::startLeg(std::shared_ptr<const RouteGeometry> geometry, bool reversed, double loadT) {
  geometry_ = std::move(geometry);
  reversed_ = reversed;
  dwelling_ = false;
  const size_t n = geometry_->size();
  arrived_ = n < 2;
  dwellLeftS_ = 0;
  charging_ = false;
  charged_ = false;
  speed_ = 0;
  segment_ = reversed && n >= 2 ? n - 2 : 0;
  position_ = reversed ? geometry_->length() : 0;
  const DrawRange& cruise = settings_.cruiseKmh;
  cruise_ = (cruise.low + (cruise.high - cruise.low) * random_.unitInterval()) / 3.6;
  // A start's load may be negative or huge: the mass stays a truck's.
  massKg_ = std::max(settings_.emptyMassT + loadT, 1.0) * 1000;
}

int64_t VehicleDynamics::nextPoint() const {
  if (!geometry_ || geometry_->size() < 2) return 0;
  return static_cast<int64_t>(reversed_ ? geometry_->size() - 1 - segment_ : segment_ + 1);
}

double VehicleDynamics::targetSpeed(double v, double dtS) const {
  // Every limit ahead must still be reachable at the braking rate from
  // where this step ends: v'² ≤ w² + 2·b·(d − (v + v')·dt/2).
  const double b = settings_.brakeMps2;
  const double reach = cruise_ * cruise_ / (2 * b) + v * dtS + 50;
  double target = cruise_;
  const auto limitAt = [&](double ahead, double w) {
    const double c = w * w + 2 * b * ahead - b * dtS * v;
    const double bdt = b * dtS;
    const double root = c <= 0 ? 0 : (-bdt + std::sqrt(bdt * bdt + 4 * c)) / 2;
    target = std::min(target, std::max(0.0, root));
  };
  const size_t n = geometry_->size();
  if (!reversed_) {
    for (size_t j = segment_ + 1; j < n; ++j) {
      const double ahead = geometry_->distance(j) - position_;
      if (ahead > reach) break;
      limitAt(ahead, geometry_->limit(j));
    }
  } else {
    for (size_t j = segment_ + 1; j-- > 0;) {
      const double ahead = position_ - geometry_->distance(j);
      if (ahead > reach) break;
      limitAt(ahead, geometry_->limit(j));
    }
  }
  return target;
}

void VehicleDynamics::advance(double metres) {
  const size_t n = geometry_->size();
  if (!reversed_) {
    position_ = std::min(position_ + metres, geometry_->length());
    while (segment_ + 2 < n && geometry_->distance(segment_ + 1) < position_) ++segment_;
  } else {
    position_ = std::max(position_ - metres, 0.0);
    while (segment_ > 0 && geometry_->distance(segment_) > position_) --segment_;
  }
}

void VehicleDynamics::drive(double dtS) {
  if (arrived_ || !geometry_) return;
  const double v = speed_;
  // The motor's power bounds the acceleration at speed.
  const double resistance = massKg_ * kGravity * kRollingResistance + 0.5 * kAirDensity * kDragArea * v * v;
  const double powered = (kMostDriveKw * 1000 / std::max(v, 1.0) - resistance) / massKg_;
  // However heavy, it crawls on (a tenth of its acceleration).
  const double accel = std::max(settings_.accelMps2 / 10, std::min(settings_.accelMps2, powered));
  double next = std::clamp(targetSpeed(v, dtS), std::max(0.0, v - settings_.brakeMps2 * dtS), v + accel * dtS);
  const double remaining = reversed_ ? position_ : geometry_->length() - position_;
  double metres = (v + next) / 2 * dtS;
  if (metres >= remaining - kArrivedWithinM || (next == 0 && remaining - metres < 0.5)) {
    // At the end: standing, or as near it as the brakes allow from here
    // (the dwell then starts standing).
    metres = remaining;
    next = std::max(0.0, v - settings_.brakeMps2 * dtS);
    arrived_ = true;
  }
  advance(metres);
  odometerKm_ += metres / 1000;
  double kw;
  if (settings_.kwhPerKm > 0) {
    kw = settings_.kwhPerKm * metres / 1000 * 3600 / dtS;
  } else {
    const double mean = metres / dtS;
    const double force = massKg_ * kGravity * kRollingResistance + 0.5 * kAirDensity * kDragArea * mean * mean +
                         massKg_ * (next - v) / dtS;
    const double wheelKw = force * mean / 1000;
    kw = (wheelKw >= 0 ? std::min(wheelKw, kMostDriveKw) / kDriveEfficiency
                       : std::max(wheelKw * kRegenerationShare, -kMostRegenerationKw)) +
         kAuxiliaryKw;
  }
  speed_ = next;
  useEnergy(kw, dtS);
}

void VehicleDynamics::useEnergy(double kw, double dtS) {
  energyKwh_ = std::clamp(energyKwh_ - kw * dtS / 3600, 0.0, settings_.packKwh);
  powerKw_ = kw;
  const double settled = settings_.ambientC + kWarmingCPerKw * std::abs(kw);
  temperatureC_ += (settled - temperatureC_) * (1 - std::exp(-dtS / kThermalTimeS));
  elapsedS_ += dtS;
}

Instant VehicleDynamics::simulatedNow() const {
  const auto nanos = static_cast<int64_t>(std::llround(elapsedS_ * 1e9)) + start_.nanoseconds;
  return Instant{start_.seconds + nanos / 1000000000, static_cast<int32_t>(nanos % 1000000000)};
}

void VehicleDynamics::startDwell() {
  dwelling_ = true;
  const DrawRange& d = settings_.dwellMin;
  dwellLeftS_ = (d.low + (d.high - d.low) * random_.unitInterval()) * 60;
  speed_ = 0;
  charged_ = false;
  charging_ = energyKwh_ < settings_.packKwh * settings_.chargeBelow / 100;
}

void VehicleDynamics::dwell(double dtS) {
  dwellLeftS_ -= dtS;
  if (!charging_) {
    useEnergy(0, dtS);
    return;
  }
  // A charger tapers its power over the last tenth, as the cells near
  // their top voltage.
  const double soc = energyKwh_ / settings_.packKwh;
  const double rateKw = hydrogen_ ? settings_.packKwh * 60 / kRefuelMinutes
                                  : settings_.chargeKw * std::clamp((1 - soc) / 0.1, 0.1, 1.0);
  // A tank takes its hydrogen without the pack's current.
  useEnergy(-rateKw, dtS);
  if (hydrogen_) powerKw_ = 0;
  if (energyKwh_ >= settings_.packKwh * settings_.chargeTo / 100) {
    charging_ = false;
    charged_ = true;
    powerKw_ = 0;  // the charger has let go
  }
}

VehicleReading VehicleDynamics::reading() {
  VehicleReading r;
  if (geometry_ && geometry_->size() > 0) {
    const size_t n = geometry_->size();
    const size_t a = std::min(segment_, n - 1);
    const size_t b = std::min(segment_ + 1, n - 1);
    const double span = geometry_->distance(b) - geometry_->distance(a);
    const double f = span > 0 ? std::clamp((position_ - geometry_->distance(a)) / span, 0.0, 1.0) : 0.0;
    const RoutePoint& p = geometry_->point(a);
    const RoutePoint& q = geometry_->point(b);
    r.latitude = p.Latitude + (q.Latitude - p.Latitude) * f;
    r.longitude = p.Longitude + (q.Longitude - p.Longitude) * f;
  }
  r.trueSpeedKmh = speed_ * 3.6;
  if (speed_ > 0) {
    // A normal draw (Box–Muller) for the speed's noise.
    const double u1 = 1 - random_.unitInterval();
    const double u2 = random_.unitInterval();
    const double noise = std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
    r.speedKmh = std::max(0.0, rounded(r.trueSpeedKmh + settings_.speedNoiseKmh * noise, 10));
  }
  r.odometerKm = rounded(odometerKm_, 10);
  const double soc = settings_.packKwh > 0 ? energyKwh_ / settings_.packKwh : 0;
  r.soc = static_cast<int64_t>(std::lround(soc * 100));
  if (!dwelling_) {
    r.vehicleState = 1;
    r.chargingState = powerKw_ < 0 ? 2 : 3;
  } else if (charging_) {
    r.vehicleState = hydrogen_ ? 2 : 1;
    r.chargingState = hydrogen_ ? 3 : 1;
  } else {
    r.vehicleState = 2;
    r.chargingState = charged_ && !hydrogen_ ? 4 : 3;
  }
  const double open = cellOpenCircuitVolts(soc) * kCells;
  const double current = powerKw_ * 1000 / open;
  const double volts = open - current * kPackResistanceOhm;
  r.totalCurrent = rounded(current, 10);
  r.totalVoltage = rounded(volts, 10);
  // Cells drift apart towards the ends of the range.
  const double edge = std::max({0.0, (0.1 - soc) / 0.1, (soc - 0.9) / 0.1});
  const double spread = 0.010 + 0.030 * edge;
  const double cell = volts / kCells;
  r.highestCellV = rounded(cell + spread / 2, 1000);
  r.lowestCellV = rounded(cell - spread / 2, 1000);
  r.highestTempC = std::lround(temperatureC_ + 1.5);
  r.lowestTempC = std::lround(temperatureC_ - 1.5);
  return r;
}

}  // namespace uvivi
