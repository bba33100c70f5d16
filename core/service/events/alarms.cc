#include "core/service/events/alarms.h"

#include "core/service/text/timestamp.h"
#include "core/service/text/value_text.h"
#include "core/service/events/business_events.h"
#include "core/service/events/event_publication.h"
#include "core/service/loop/sleep.h"
#include "core/service/json/json_text.h"

namespace uvivi {
namespace {

// The first match wins. The pointer refers into the given list and is valid only as long as that
// list; null means no match.
const Event* findAlarmTemplate(const std::vector<Event>& templates, std::string_view status) {
  for (const Event& tmpl : templates) {
    if (!tmpl.is_object()) continue;
    auto it = tmpl.find("状态");
    if (it != tmpl.end() && it->is_string() && it->get_ref<const std::string&>() == status) return &tmpl;
  }
  return nullptr;
}

}  // namespace

void fillAlarmEvent(Event& copy, const Truck& t) {
  copy["司机"] = t.DriverName;
  copy["车牌"] = t.CarPlate;
  copy["time"] = timestampText(wallClockNow());
  copy["vin"] = t.Vin;
  copy["订单"] = t.OrderId;
  copy["运单"] = t.Waybill;
  copy["里程"] = t.Mileage;
  copy["速度"] = t.Speed;
  copy["位置"] = t.Location;
  if (t.faults && t.faults->scenario().vehicle.alarmPosition && t.Route && !t.Route->empty()) {
    // Alarms come before the truck drives: it stands at its route's start.
    const RoutePoint& at = t.Route->front();
    copy["速度"] = 0;
    copy["位置"] = fmt::format("{:.6f},{:.6f}", at.Longitude, at.Latitude);
  }
  copy["车辆状态"] = t.VehicleStatus;
}

Task<void> sendAbnormalEvents(const EventContext& ctx, const Truck& t) {
  ctx.log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 开始发送50条异常状态事件", t.Id);
  for (int n = 1; n <= alarmsPerTruck; ++n) {
    const auto statusIndex = static_cast<size_t>(t.random.below(driverStatuses.size()));
    const std::string_view status = driverStatuses[statusIndex].Status;
    ctx.log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 第 {} 条异常状态: {}", t.Id, n, status);
    t.view->setDriverStatus(status);
    const auto& templates = eventsOfType(ctx.templates.alarm, "12");
    if (templates.empty()) {
      ctx.log.logf(LogLevel::kWarn, logFieldsOf(t), "卡车 {} 没有定义事件类型 '12' 对应的司机状态事件", t.Id);
      continue;
    }
    const Event* tmpl = findAlarmTemplate(templates, status);
    if (!tmpl) {
      ctx.log.logf(LogLevel::kWarn, logFieldsOf(t), "卡车 {} 未找到与状态 '{}' 匹配的事件定义", t.Id, status);
      continue;
    }
    auto copy = cloneEvent(*tmpl, ctx.log);
    if (!copy) {
      ctx.log.logf(LogLevel::kError, logFieldsOf(t), "卡车 {} 无法克隆事件，状态: {}", t.Id, status);
      continue;
    }
    fillAlarmEvent(*copy, t);
    if (ctx.log.enabled(LogLevel::kInfo)) {
      // The JSON form quotes the alarm as JSON; the text form as it always did.
      std::string text;
      if (ctx.log.json()) {
        if (auto asJson = writeJson(*copy); asJson.ok()) text = std::move(asJson).value();
      }
      if (text.empty()) text = valueText(*copy);
      ctx.log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 正在发送异常状态事件 {}: {}", t.Id, n, text);
    }
    const uint64_t seq = ++t.truthSeq;
    if (t.faults && !t.faults->online()) {
      // In an offline spell the alarm is kept, or lost.
      auto text = writeJson(*copy);
      if (!text.ok()) {
        ctx.log.logf(LogLevel::kError, logFieldsOf(t), "报警事件 VIN {} JSON 编码错误: {}", t.Vin, text.error().message());
      } else {
        OutMessage m{TopicKind::kAlarm, std::move(text).value(), static_cast<int>(statusIndex)};
        m.seq = seq;
        const std::string payload = ctx.truth ? m.payload : std::string();
        t.faults->withhold(std::move(m));
        noteWithheld(ctx.truth, t, TopicKind::kAlarm, seq, payload);
      }
    } else {
      sendAlarmEvent(ctx, t.Client, topicOf(t.Topics, TopicKind::kAlarm), std::move(*copy), statusIndex,
                     truthOfPublication(ctx.truth, t, TopicKind::kAlarm, seq));
    }
    co_await sleepFor(ctx.preparationPause(ctx.timings.alarmPause));
    if (t.faults) co_await passSimulatedTime(ctx.log, ctx.metrics, ctx.logRecords, t, ctx.timings.alarmPause, ctx.truth);
  }
  ctx.log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 完成发送50条异常状态事件", t.Id);
}

namespace {

Task<void> publishAlarm(EventContext ctx, PublisherPtr client, std::string topic, Event event, size_t status,
                        PublicationNote noted) {
  publishEventLogged(ctx.log, client, TopicKind::kAlarm, topic, event, "报警事件",
                     ctx.metrics ? &ctx.metrics->alarmsPublished[status] : nullptr, std::move(noted));
  co_return;
}

}  // namespace

void sendAlarmEvent(const EventContext& ctx, PublisherPtr mqttClient, std::string topic, Event event, size_t status,
                    PublicationNote noted) {
  ctx.publishTasks.spawn(
      publishAlarm(ctx, std::move(mqttClient), std::move(topic), std::move(event), status, std::move(noted)));
}

}  // namespace uvivi
