// A scenario: the faults of real devices that a run's trucks add to what
// they send, so that a platform's ingestion can be tested against them.
// Every fault is off unless its setting is given. Durations are in simulated
// seconds: a truck's simulated time advances by each of its pauses at their
// unscaled length, so that they shrink with the multiplier as the pauses do.
// Constant once made; shared by the trucks of a run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace uvivi {

// Offline spells: exponential durations drawn per truck, online first.
struct SignalLoss {
  double meanOnlineS = 0;
  double meanOfflineS = 0;
  // The records made offline are kept and sent, in their order, once the
  // truck is back; beyond bufferMax the oldest are dropped. Without it they
  // are dropped.
  bool storeAndForward = false;
  int64_t bufferMax = 1200;  // ten minutes of records at the normal pace
};

// A range a value is drawn from, uniformly.
struct DrawRange {
  double low = 0;
  double high = 0;
};

// How trucks move, use and take energy when a scenario gives them
// dynamics. Speeds in km/h, accelerations in m/s², masses in tonnes, the
// dwell in minutes of simulated time.
struct DynamicsSettings {
  DrawRange cruiseKmh{60, 85};   // drawn per leg
  double emptyMassT = 15;        // the loaded leg adds the run's load_weight
  double accelMps2 = 0.5;
  double brakeMps2 = 1.5;
  double lateralMps2 = 1.5;      // at most, through curves
  double speedNoiseKmh = 1;      // sigma of the reported speed's noise
  DrawRange dwellMin{15, 30};    // at each end of the route
  DrawRange odometerKm{5000, 200000};
  double kwhPerKm = 0;           // above 0: the energy a kilometre takes, instead of the model
  double packKwh = 350;          // usable energy of the pack (or the hydrogen tank)
  double chargeBelow = 30;       // SOC under which the next dwell charges
  double chargeKw = 240;
  double chargeTo = 90;
  double ambientC = 15;
  bool simulatedClock = false;   // data_time from the truck's simulated time instead of the wall clock
};

struct VehicleIdentity {
  bool distinctPlates = false;  // a plate of its own per truck instead of the one fixed plate
  bool alarmPosition = false;   // alarms carry the truck's position and speed, not the template's
  std::optional<DynamicsSettings> dynamics;  // none: positions, speeds and battery values as without a scenario
};

struct Scenario {
  double gpsNoiseM = 0;               // sigma of the reported position's drift, metres
  double gpsNoiseCorrelationS = 60;   // its correlation time
  std::optional<SignalLoss> signalLoss;
  double duplicateP = 0;              // a record is sent twice
  double outOfOrderP = 0;             // a record is held back and sent after the next
  double clockSkewS = 0;              // a per-truck clock offset drawn in +-clockSkewS
  double clockDriftPpm = 0;           // a per-truck clock rate error drawn in +-clockDriftPpm
  double malformedP = 0;              // a record is replaced by one that is not a valid record
  double positionGlitchP = 0;         // a reported position jumps by kilometres for one record
  VehicleIdentity vehicle;
};

// What a scenario injects, as /metrics, /fleet and the run's summary count it.
enum class FaultKind { kDuplicate, kOutOfOrder, kMalformed, kPositionGlitch, kDroppedOffline, kReplayed };
inline constexpr size_t faultKinds = 6;
inline constexpr std::array<const char*, faultKinds> faultKindNames = {
    "duplicate", "out_of_order", "malformed", "position_glitch", "dropped_offline", "replayed"};

using FaultCounts = std::array<uint64_t, faultKinds>;

}  // namespace uvivi
