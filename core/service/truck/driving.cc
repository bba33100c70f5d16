#include "core/service/truck/driving.h"

#include <cmath>
#include <boost/asio/this_coro.hpp>

#include "core/service/text/durations.h"
#include "core/service/json/json_text.h"
#include "core/service/text/timestamp.h"
#include "core/service/loop/waiter.h"
#include "core/service/state/speed.h"
#include "core/service/events/event_publication.h"

namespace uvivi {
namespace {

// Writes the values of a record in order; under a scenario one of them
// may be written with the wrong JSON type or left out.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out, Malformation defect = Malformation::kNone, size_t field = 0)
      : out_(out), defect_(defect), field_(field) {
    out_.push_back('[');
  }
  void integer(int64_t v) {
    const Slot slot = next();
    if (slot == Slot::kLeftOut) return;
    if (slot == Slot::kWrongType) {
      out_.push_back('"');
      appendJsonInteger(out_, v);
      out_.push_back('"');
      return;
    }
    appendJsonInteger(out_, v);
  }
  void text(std::string_view v) {
    if (textSlot()) appendJsonString(out_, v);
  }
  // A text already written as JSON, quotes and all.
  void jsonText(std::string_view json) {
    if (textSlot()) out_.append(json);
  }
  // A number already written as JSON ("15003.7").
  void jsonNumber(std::string_view json) {
    const Slot slot = next();
    if (slot == Slot::kLeftOut) return;
    if (slot == Slot::kWrongType) {
      out_.push_back('"');
      out_.append(json);
      out_.push_back('"');
      return;
    }
    out_.append(json);
  }
  bool number(double v) {
    const Slot slot = next();
    if (slot == Slot::kLeftOut) return std::isfinite(v);
    if (slot == Slot::kWrongType) {
      out_.push_back('"');
      const bool ok = appendJsonNumber(out_, v);
      out_.push_back('"');
      return ok;
    }
    return appendJsonNumber(out_, v);
  }
  void end() { out_.push_back(']'); }

 private:
  enum class Slot { kWritten, kWrongType, kLeftOut };
  Slot next() {
    const size_t index = index_++;
    if (index == field_ && defect_ == Malformation::kFieldMissing) return Slot::kLeftOut;
    if (!first_) out_.push_back(',');
    first_ = false;
    return index == field_ && defect_ == Malformation::kWrongType ? Slot::kWrongType : Slot::kWritten;
  }
  // The next slot, for a text: true when the text goes in it; a text of the
  // wrong type is written as the number 0.
  bool textSlot() {
    const Slot slot = next();
    if (slot == Slot::kWrongType) appendJsonInteger(out_, 0);
    return slot == Slot::kWritten;
  }
  std::string& out_;
  const Malformation defect_;
  const size_t field_;
  size_t index_ = 0;
  bool first_ = true;
};

}  // namespace

double roundTo(double val, int places) {
  const double factor = std::pow(10.0, static_cast<double>(places));
  return std::round(val * factor) / factor;
}

RouteList interpolate(const RoutePoint& p1, const RoutePoint& p2, int steps) {
  RouteList points;
  if (steps <= 0) return points;
  points.reserve(static_cast<size_t>(steps));
  const double deltaLon = (p2.Longitude - p1.Longitude) / steps;
  const double deltaLat = (p2.Latitude - p1.Latitude) / steps;
  for (int i = 1; i <= steps; ++i) {
    points.push_back(RoutePoint{roundTo(p1.Longitude + deltaLon * i, 6), roundTo(p1.Latitude + deltaLat * i, 6),
                                p1.Attribute});
  }
  return points;
}

namespace {

std::string jsonTextOf(std::string_view text) {
  std::string json;
  appendJsonString(json, text);
  return json;
}

}  // namespace

RecordTexts::RecordTexts(const Truck& t)
    : coalPickupOrder(jsonTextOf(t.CoalPickupOrder)),
      orderId(jsonTextOf(t.OrderId)),
      phoneNumber(jsonTextOf(t.PhoneNumber)),
      vehicleId(jsonTextOf(fmt::format("Truck-{}", t.Id))),
      vehicleType(jsonTextOf(t.VehicleType)),
      vin(jsonTextOf(t.Vin)),
      waybill(jsonTextOf(t.Waybill)) {}

Status appendTelemetryRecord(std::string& out, const Truck& t, const RoutePoint& position, double speed,
                             std::string_view dataTime, const RecordFaults* faults) {
  return appendTelemetryRecord(out, RecordTexts(t), position, speed, dataTime, faults);
}

Status appendTelemetryRecord(std::string& out, const RecordTexts& truck, const RoutePoint& position, double speed,
                             std::string_view dataTime, const RecordFaults* faults, const VehicleReading* vehicle) {
  const size_t start = out.size();
  RecordWriter w(out, faults ? faults->malformation : Malformation::kNone, faults ? faults->field : 0);
  // Without dynamics the values that never change are written as their
  // JSON text.
  w.integer(0);                                           // alarm_level
  w.integer(vehicle ? vehicle->chargingState : 0);        // charging_state
  w.jsonText(truck.coalPickupOrder);                      // coal_pickup_order
  vehicle ? void(w.number(vehicle->odometerKm)) : w.jsonNumber("15003.7");  // cumulative_mileage
  w.text(dataTime);                                       // data_time
  w.jsonText(R"("run")");                                 // driver_status
  w.jsonText(R"("正常")");                                // driver_status_original
  w.integer(0);                                           // general_alarm
  w.integer(vehicle ? vehicle->highestTempC : 43);        // highest_temperature
  vehicle ? void(w.number(vehicle->highestCellV)) : w.jsonNumber("3.65");  // highest_voltage_battery
  const bool latOk = w.number(position.Latitude);
  const bool lonOk = w.number(position.Longitude);
  if (!latOk || !lonOk) {
    return Error(unsupportedValueMessage(latOk ? position.Longitude : position.Latitude));
  }
  w.integer(vehicle ? vehicle->lowestTempC : 22);         // lowest_temperature
  vehicle ? void(w.number(vehicle->lowestCellV)) : w.jsonNumber("3.29");  // lowest_voltage_battery
  w.integer(vehicle ? vehicle->operationMode : 0);        // operation_mode
  w.jsonText(truck.orderId);                              // order_id
  w.jsonText(truck.phoneNumber);                          // phonenumber
  w.integer(vehicle ? vehicle->soc : 82);                 // soc
  if (!w.number(speed)) return Error(unsupportedValueMessage(speed));
  w.integer(1);                                           // subsystem_number
  vehicle ? void(w.number(vehicle->totalCurrent)) : w.jsonNumber("13.4");   // total_current
  vehicle ? void(w.number(vehicle->totalVoltage)) : w.jsonNumber("351.2");  // total_voltage
  w.jsonText(truck.vehicleId);                            // vehicle_id
  w.integer(vehicle ? vehicle->vehicleState : 0);         // vehicle_state
  w.jsonText(truck.vehicleType);    // vehicle_type
  w.jsonText(truck.vin);            // vin
  w.jsonText(truck.waybill);        // waybill
  w.end();
  if (faults && faults->malformation == Malformation::kCutShort) {
    // Any proper prefix of an array is not valid JSON; the cut falls
    // between characters, so that the text stays UTF-8.
    const size_t length = out.size() - start;
    size_t cut = start + 1 + static_cast<size_t>(faults->cutFraction * static_cast<double>(length - 1));
    while (cut > start + 1 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return {};
}

namespace {

void logRecordOutcome(const TelemetryContext& ctx, const Truck& t, const Status& published,
                      const std::string& payload) {
  logRecordOutcome(ctx.log, ctx.logRecords, t, published, payload);
}

// A record the scenario held back, published now and counted.
Task<void> sendHeld(const TelemetryContext& ctx, const Truck& t, const OutMessage& m) {
  const Status published = co_await publishAsync(*t.Client, m.kind, topicOf(t.Topics, m.kind), m.payload);
  t.faults->noteSent(m);
  logRecordOutcome(ctx, t, published, m.payload);
  noteMessageLine(ctx.truth, t, m, m.replayed ? "replayed" : "published", &published);
}

// The record held back for the next one goes out as the run ends, in its
// place (it is the last one made); in an offline spell it is lost with the
// truck (its truth says so as the truck's task ends).
Task<void> sendHeldAtStop(const TelemetryContext& ctx, const Truck& t) {
  if (t.faults->online()) {
    if (auto held = t.faults->takeHeld()) co_await sendHeld(ctx, t, *held);
  }
}

// One record of the truck at `position` (its true place) going at
// `speed` (as reported; `shownSpeed` is what /fleet shows), published and
// shown; under a scenario its faults decide what becomes of it.
struct RecordAt {
  RoutePoint position;
  double speed = 0;
  double shownSpeed = 0;
  bool inbound = false;
  int64_t targetPoint = 0;
  const VehicleReading* vehicle = nullptr;
};

// What a record says of its time and place, as published.
struct Reported {
  std::string_view dataTime;
  double longitude = 0, latitude = 0;
};

// The truth line of a record made now, with its true values.
void noteRecord(const TelemetryContext& ctx, const Truck& t, const RecordAt& at, const Reported& reported,
                const std::string& payload, const Instant& madeAt, std::vector<std::string_view> faults,
                const Status* published, std::string_view outcome = "published") {
  TruthEntry e = truthEntryOf(*ctx.truth, t, TopicKind::kData, t.truthSeq, payload, outcome, published);
  e.wallMs = unixMilliseconds(madeAt);
  e.longitude = at.position.Longitude;
  e.latitude = at.position.Latitude;
  e.dataTime = reported.dataTime;
  e.reportedLongitude = reported.longitude;
  e.reportedLatitude = reported.latitude;
  e.speed = at.shownSpeed;
  if (at.vehicle) {
    e.soc = at.vehicle->soc;
    e.odometerKm = at.vehicle->odometerKm;
  }
  e.faults = std::move(faults);
  ctx.truth->add(e);
}

Task<void> sendRecord(const TelemetryContext& ctx, Truck& t, const RecordTexts& texts, std::string& payload,
                      const RecordAt& at) {
  const RoutePoint& position = at.position;
  payload.clear();
  ++t.truthSeq;
  const Instant madeAt = wallClockNow();
  // With dynamics on the simulated clock, the record's time is the truck's
  // simulated time.
  const Instant stamped = t.dynamics && t.dynamics->simulatedClock() ? t.dynamics->simulatedNow() : madeAt;
  if (t.faults) {
    // Under a scenario: the position drifts or jumps, the time is the
    // truck's clock, and the record may be malformed, sent twice, held
    // back for the next or kept through an offline spell.
    DeviceFaults& faults = *t.faults;
    const RecordFaults draws = faults.drawRecord();
    const auto [latitude, longitude] = faults.reportedPosition(position.Latitude, position.Longitude, draws);
    const RoutePoint reported{roundTo(longitude, 6), roundTo(latitude, 6), position.Attribute};
    const std::string& deviceTime = faults.deviceTimeText(stamped);
    const Status encoded = appendTelemetryRecord(payload, texts, reported, at.speed, deviceTime, &draws, at.vehicle);
    const Reported said{deviceTime, reported.Longitude, reported.Latitude};
    RecordDelivery delivery = RecordDelivery::kFailed;
    if (!encoded.ok()) {
      ctx.log.logf(LogLevel::kError, logFieldsOf(t), "卡车 {} JSON 编码错误: {}", t.Id, encoded->message());
    } else {
      DeviceFaults::RecordRoute route = faults.route(
          payload, draws,
          {t.truthSeq, ctx.truth ? std::string_view(deviceTime) : std::string_view(),
           ctx.truth ? std::optional(std::pair{reported.Longitude, reported.Latitude}) : std::nullopt});
      delivery = RecordDelivery::kKept;
      // The record's own faults, as its truth names them.
      std::vector<std::string_view> own;
      if (ctx.truth) {
        if (draws.malformation != Malformation::kNone) own.push_back("malformed");
        if (draws.glitch && draws.malformation == Malformation::kNone) own.push_back("position_glitch");
      }
      if (route.sendNow) {
        const std::string& topic = topicOf(t.Topics, TopicKind::kData);
        const Status published = co_await publishAsync(*t.Client, TopicKind::kData, topic, payload);
        faults.noteSentNow(draws, /*copy=*/false);
        logRecordOutcome(ctx, t, published, payload);
        delivery = published.ok() ? RecordDelivery::kPublished : RecordDelivery::kFailed;
        if (ctx.truth) noteRecord(ctx, t, at, said, payload, madeAt, own, &published);
        if (route.twice) {
          const Status again = co_await publishAsync(*t.Client, TopicKind::kData, topic, payload);
          faults.noteSentNow(draws, /*copy=*/true);
          logRecordOutcome(ctx, t, again, payload);
          // The copy counts as that alone, as the faults' count has it.
          if (ctx.truth) noteRecord(ctx, t, at, said, payload, madeAt, {"duplicate"}, &again);
        }
      } else if (route.kept && ctx.truth) {
        // Sent once the truck is back (a "replayed" line then), or lost.
        noteRecord(ctx, t, at, said, payload, madeAt, own, nullptr, "buffered");
      }
      if (route.then) co_await sendHeld(ctx, t, *route.then);
    }
    t.view->recordPosition(position.Latitude, position.Longitude, at.shownSpeed, at.inbound, at.targetPoint, delivery,
                           madeAt);
  } else {
    const std::string dataTime = timestampText(stamped);
    const Status encoded = appendTelemetryRecord(payload, texts, position, at.speed, dataTime, nullptr, at.vehicle);
    if (!encoded.ok()) {
      // The pause follows as after a failed publication, so that a route
      // that cannot be encoded does not spin.
      ctx.log.logf(LogLevel::kError, logFieldsOf(t), "卡车 {} JSON 编码错误: {}", t.Id, encoded->message());
      t.view->recordPosition(position.Latitude, position.Longitude, at.shownSpeed, at.inbound, at.targetPoint,
                             RecordDelivery::kFailed, madeAt);
    } else {
      const Status published =
          co_await publishAsync(*t.Client, TopicKind::kData, topicOf(t.Topics, TopicKind::kData), payload);
      t.view->recordPosition(position.Latitude, position.Longitude, at.shownSpeed, at.inbound, at.targetPoint,
                             published.ok() ? RecordDelivery::kPublished : RecordDelivery::kFailed, madeAt);
      logRecordOutcome(ctx, t, published, payload);
      if (ctx.truth) {
        noteRecord(ctx, t, at, {dataTime, position.Longitude, position.Latitude}, payload, madeAt, {}, &published);
      }
    }
  }
  if (at.vehicle) t.view->recordVehicle(at.vehicle->soc, at.vehicle->odometerKm);
}

// The pause after a record: it ends at once when the run stops, and the
// test before the next record then ends the leg. Under a scenario the
// truck's simulated time passes by the unscaled pause.
Task<void> pauseAfterRecord(const TelemetryContext& ctx, Truck& t, StopSignal& stop, Waiter& pause) {
  co_await sleepAtSpeed(ctx.speed, stop, pause, ctx.timings.positionPause, ctx.loop, ctx.loopFigures);
  if (t.faults && t.faults->advance(ctx.timings.positionPause)) {
    co_await deliverKept(ctx.log, ctx.metrics, ctx.logRecords, t, ctx.truth);
  }
}

Task<bool> seenStop(const TelemetryContext& ctx, const Truck& t) {
  if (t.faults) co_await sendHeldAtStop(ctx, t);
  ctx.log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 模拟被停止", t.Id);
  co_return false;
}

double simulatedStepS(const TelemetryContext& ctx) {
  return std::chrono::duration<double>(ctx.timings.positionPause).count();
}

// A leg driven as the truck's dynamics say.
Task<bool> driveWithDynamics(const TelemetryContext& ctx, Truck& t, StopSignal& stop, bool inbound) {
  const auto executor = co_await asio::this_coro::executor;
  Waiter pause(executor);
  std::string payload;
  const RecordTexts texts(t);
  VehicleDynamics& dynamics = *t.dynamics;
  dynamics.startLeg(t.geometry, inbound, inbound ? 0.0 : t.LoadWeight);
  const double step = simulatedStepS(ctx);
  while (!dynamics.arrived()) {
    if (stop.fired()) co_return co_await seenStop(ctx, t);
    dynamics.drive(step);
    const VehicleReading reading = dynamics.reading();
    const RecordAt at{RoutePoint{roundTo(reading.longitude, 6), roundTo(reading.latitude, 6), 0},
                      reading.speedKmh, roundTo(reading.trueSpeedKmh, 1), inbound, dynamics.nextPoint(), &reading};
    co_await sendRecord(ctx, t, texts, payload, at);
    co_await pauseAfterRecord(ctx, t, stop, pause);
  }
  co_return true;
}

}  // namespace

Task<bool> runRouteSegment(const TelemetryContext& ctx, Truck& t, StopSignal& stop, RouteLeg routeSegment) {
  if (t.dynamics) co_return co_await driveWithDynamics(ctx, t, stop, routeSegment.reversed());
  const auto executor = co_await asio::this_coro::executor;
  Waiter pause(executor);
  std::string payload;
  const RecordTexts texts(t);
  const size_t n = routeSegment.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (stop.fired()) co_return co_await seenStop(ctx, t);
    const RouteList positions = interpolate(routeSegment[i], routeSegment[i + 1], stepsBetweenPoints);
    for (const RoutePoint& position : positions) {
      if (stop.fired()) co_return co_await seenStop(ctx, t);
      const double speed = roundTo(t.random.unitInterval() * 80 + 20, 1);
      const RecordAt at{position, speed, speed, routeSegment.reversed(), static_cast<int64_t>(i + 1), nullptr};
      co_await sendRecord(ctx, t, texts, payload, at);
      co_await pauseAfterRecord(ctx, t, stop, pause);
    }
  }
  co_return true;
}

Task<bool> dwellAtEnd(const TelemetryContext& ctx, Truck& t, StopSignal& stop, bool inbound) {
  if (!t.dynamics) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  Waiter pause(executor);
  std::string payload;
  const RecordTexts texts(t);
  VehicleDynamics& dynamics = *t.dynamics;
  dynamics.startDwell();
  const double step = simulatedStepS(ctx);
  while (!dynamics.dwellOver()) {
    if (stop.fired()) co_return co_await seenStop(ctx, t);
    dynamics.dwell(step);
    const VehicleReading reading = dynamics.reading();
    const RecordAt at{RoutePoint{roundTo(reading.longitude, 6), roundTo(reading.latitude, 6), 0}, 0.0, 0.0, inbound,
                      dynamics.nextPoint(), &reading};
    co_await sendRecord(ctx, t, texts, payload, at);
    co_await pauseAfterRecord(ctx, t, stop, pause);
  }
  co_return true;
}

}  // namespace uvivi
