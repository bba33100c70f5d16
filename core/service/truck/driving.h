// Driving a leg of a route while publishing telemetry. Between every two
// consecutive route points the leg is cut into 10 interpolated positions; for
// each, the truck publishes one telemetry record on the telemetry topic,
// waits for that publication, logs it and pauses 500 ms divided by the speed
// multiplier (read anew for every pause). The stop signal is tested before
// every pair of points and before every position, and ends a pause at once.
// Under a scenario the truck's faults decide what becomes of each record
// (faults/device_faults.h), its simulated time passes by the unscaled pause
// after each, and what it kept through an offline spell is sent once it is
// back. Runs in the truck task, a coroutine on the event loop.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/datafiles/route_files.h"
#include "core/service/record/truck.h"
#include "core/service/truck/truck_context.h"

namespace uvivi {

inline constexpr int stepsBetweenPoints = 10;

// `val` rounded to `places` decimals, half away from zero.
double roundTo(double val, int places);

// `steps` positions from just after p1 up to and including p2, rounded to 6
// decimals, each with p1's attribute. Empty for steps <= 0.
RouteList interpolate(const RoutePoint& p1, const RoutePoint& p2, int steps);

// The values of a truck's records that stay the same from record to record,
// as JSON text: made once for a leg instead of once per record.
struct RecordTexts {
  explicit RecordTexts(const Truck& t);
  std::string coalPickupOrder;
  std::string orderId;
  std::string phoneNumber;
  std::string vehicleId;  // "Truck-<id>"
  std::string vehicleType;
  std::string vin;
  std::string waybill;
};

// Appends the telemetry record of one position: a JSON array of the 27
// values in the order of their keys' byte order (alarm_level, charging_state,
// ... vin, waybill). Fails on a non-finite coordinate. With `faults`, the
// record is malformed as they say: one value of the wrong JSON type or left
// out, or the text cut short (a proper prefix).
// With `vehicle` (a truck with dynamics), the battery, state and mileage
// values are its; without, the fixed values of every record.
Status appendTelemetryRecord(std::string& out, const RecordTexts& truck, const RoutePoint& position, double speed,
                             std::string_view dataTime, const RecordFaults* faults = nullptr,
                             const VehicleReading* vehicle = nullptr);
// The same for one record alone.
Status appendTelemetryRecord(std::string& out, const Truck& t, const RoutePoint& position, double speed,
                             std::string_view dataTime, const RecordFaults* faults = nullptr);

// The points of one leg: a route list in its own order (outbound) or in
// reverse (inbound), read in place. Every truck of a run drives the one
// shared list both ways, so an inbound leg costs no copy of the route.
class RouteLeg {
 public:
  RouteLeg(const RouteList& route, bool reversed = false)  // NOLINT: a list is its own outbound leg
      : route_(route), reversed_(reversed) {}
  size_t size() const { return route_.size(); }
  const RoutePoint& operator[](size_t i) const { return reversed_ ? route_[route_.size() - 1 - i] : route_[i]; }
  bool reversed() const { return reversed_; }

 private:
  const RouteList& route_;
  bool reversed_;
};

// Drives one leg, on the event loop. True when the whole leg was driven,
// false when the stop signal was seen (after logging "卡车 <id> 模拟被停止").
// A truck with dynamics drives the leg as they say instead: a record per
// step of simulated time (the unscaled pause), each where its speed took
// it, from standing at the leg's first point to standing at its last.
Task<bool> runRouteSegment(const TelemetryContext& ctx, Truck& t, StopSignal& stop, RouteLeg routeSegment);

// A truck with dynamics stays at the end it reached, standing, a record
// per step, for its drawn dwell and as long as its charge takes; at once
// for any other. False when the stop signal was seen, as for a leg.
Task<bool> dwellAtEnd(const TelemetryContext& ctx, Truck& t, StopSignal& stop, bool inbound);

}  // namespace uvivi
