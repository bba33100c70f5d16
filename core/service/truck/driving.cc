#include "core/service/truck/driving.h"

#include <cmath>
#include <boost/asio/this_coro.hpp>

#include "core/service/text/durations.h"
#include "core/service/json/json_text.h"
#include "core/service/text/timestamp.h"
#include "core/service/loop/waiter.h"
#include "core/service/state/speed.h"

namespace uvivi {
namespace {

class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) { out_.push_back('['); }
  void integer(int64_t v) {
    comma();
    appendJsonInteger(out_, v);
  }
  void text(std::string_view v) {
    comma();
    appendJsonString(out_, v);
  }
  bool number(double v) {
    comma();
    return appendJsonNumber(out_, v);
  }
  void end() { out_.push_back(']'); }

 private:
  void comma() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string& out_;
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

std::string_view vehicleType(std::string_view routeName) {
  return routeName == "route2" ? "electric" : "hydrogen";
}

Status appendTelemetryRecord(std::string& out, const Truck& t, const RoutePoint& position, double speed,
                             std::string_view dataTime) {
  RecordWriter w(out);
  w.integer(0);                     // alarm_level
  w.integer(0);                     // charging_state
  w.text(t.CoalPickupOrder);        // coal_pickup_order
  w.number(15003.7);                // cumulative_mileage
  w.text(dataTime);                 // data_time
  w.text("run");                    // driver_status
  w.text("正常");                   // driver_status_original
  w.integer(0);                     // general_alarm
  w.integer(43);                    // highest_temperature
  w.number(3.65);                   // highest_voltage_battery
  const bool latOk = w.number(position.Latitude);
  const bool lonOk = w.number(position.Longitude);
  if (!latOk || !lonOk) {
    return Error(unsupportedValueMessage(latOk ? position.Longitude : position.Latitude));
  }
  w.integer(22);                    // lowest_temperature
  w.number(3.29);                   // lowest_voltage_battery
  w.integer(0);                     // operation_mode
  w.text(t.OrderID);                // order_id
  w.text(t.PhoneNumber);            // phonenumber
  w.integer(82);                    // soc
  if (!w.number(speed)) return Error(unsupportedValueMessage(speed));
  w.integer(1);                     // subsystem_number
  w.number(13.4);                   // total_current
  w.number(351.2);                  // total_voltage
  w.text(fmt::format("Truck-{}", t.ID));  // vehicle_id
  w.integer(0);                     // vehicle_state
  w.text(vehicleType(t.RouteName)); // vehicle_type
  w.text(t.VIN);                    // vin
  w.text(t.Waybill);                // waybill
  w.end();
  return {};
}

Task<bool> runRouteSegment(const TelemetryContext& ctx, Truck& t, StopSignal& stop, RouteLeg routeSegment) {
  const auto executor = co_await asio::this_coro::executor;
  Waiter pause(executor);
  std::string payload;
  const size_t n = routeSegment.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (stop.fired()) {
      ctx.log.logf("卡车 {} 模拟被停止", t.ID);
      co_return false;
    }
    const RouteList positions = interpolate(routeSegment[i], routeSegment[i + 1], stepsBetweenPoints);
    for (const RoutePoint& position : positions) {
      if (stop.fired()) {
        ctx.log.logf("卡车 {} 模拟被停止", t.ID);
        co_return false;
      }
      const double speed = roundTo(t.random.float64() * 80 + 20, 1);
      payload.clear();
      const Instant madeAt = wallClockNow();
      const Status encoded = appendTelemetryRecord(payload, t, position, speed, timestampText(madeAt));
      if (!encoded.ok()) {
        // The pause follows as after a failed publication, so that a route
        // that cannot be encoded does not spin.
        ctx.log.logf("卡车 {} JSON 编码错误: {}", t.ID, encoded->message());
        t.view->recordPosition(position.Latitude, position.Longitude, speed, routeSegment.reversed(),
                               static_cast<int64_t>(i + 1), /*published=*/false, madeAt);
      } else {
        const Status published =
            co_await publishAsync(*t.MQTTClient, TopicKind::kData, topicOf(t.Topics, TopicKind::kData), payload);
        t.view->recordPosition(position.Latitude, position.Longitude, speed, routeSegment.reversed(),
                               static_cast<int64_t>(i + 1), published.ok(), madeAt);
        if (!published.ok()) {
          ctx.log.logf("卡车 {} 发布 MQTT 数据消息失败: {}", t.ID, published->message());
        } else if (ctx.logRecords) {
          ctx.log.logf("卡车 {} ({}) 发布数据: {}", t.ID, t.RouteName, payload);
        }
      }
      // The pause ends at once when the run stops; the test before the next
      // position then ends the leg.
      co_await sleepAtSpeed(ctx.speed, stop, pause, ctx.timings.positionPause);
    }
  }
  co_return true;
}

}  // namespace uvivi
