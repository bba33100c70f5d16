#include "core/service/events/business_events.h"

#include "core/service/text/timestamp.h"
#include "core/service/events/event_publication.h"
#include "core/service/loop/sleep.h"
#include "core/service/json/json_text.h"

namespace uvivi {
namespace {

constexpr std::string_view kPlatePlaceholder = "蒙K123ER";

// The search goes on behind each match in the source text, so a replacement that itself contains
// `from` is not replaced again. `from` must not be empty, or the position would never move on.
std::string replaceAll(const std::string& text, std::string_view from, const std::string& to) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(from, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// The event as it is sent: its time now, the plate in its message.
void completeEvent(Event& event) {
  event["time"] = timestampText(wallClockNow());
  auto msg = event.find("msg");
  if (msg != event.end() && msg->is_string()) {
    auto plate = event.find("车牌");
    // With no plate, or one that is not text, the placeholder is cut out of the message instead of
    // being left in it.
    const std::string replacement = plate != event.end() && plate->is_string() ? plate->get<std::string>() : "";
    *msg = replaceAll(msg->get_ref<const std::string&>(), kPlatePlaceholder, replacement);
  }
}

void publishEvent(const EventContext& ctx, const PublisherPtr& client, const std::string& topic, Event& event,
                  PublicationNote noted) {
  completeEvent(event);
  publishEventLogged(ctx.log, client, TopicKind::kEvent, topic, event, "事件", nullptr, std::move(noted));
}

}  // namespace

const std::vector<Event>& eventsOfType(const EventTemplateSet& set, const std::string& eventType) {
  static const std::vector<Event> kNone;
  auto it = set.find(eventType);
  return it == set.end() ? kNone : it->second;
}

const EventTemplateSet* fleetEvents(const EventTemplates& templates, size_t fleet) {
  if (fleet >= templates.fleets.size() || !templates.fleets[fleet]) return nullptr;
  return &*templates.fleets[fleet];
}

void fillBusinessEvent(Event& copy, const Truck& t) {
  copy["车牌"] = t.CarPlate;
  copy["司机"] = t.DriverName;
  copy["vin"] = t.Vin;
  copy["订单"] = t.OrderId;
  copy["运单"] = t.Waybill;
  copy["time"] = timestampText(wallClockNow());
  if (copy.contains("货箱编号")) copy["货箱编号"] = "TRA1205B";
  if (copy.contains("净重吨数")) copy["净重吨数"] = t.LoadWeight;
  if (copy.contains("提煤单")) copy["提煤单"] = t.CoalPickupOrder;
  auto pos = copy.find("pos");
  if (pos != copy.end() && pos->is_array() && t.Route && !t.Route->empty()) {
    // A shorter list is extended so that it holds both coordinates.
    while (pos->size() < 2) pos->push_back(nullptr);
    (*pos)[0] = t.Route->front().Longitude;
    (*pos)[1] = t.Route->front().Latitude;
  }
}

Task<void> sendAllEvents(const EventContext& ctx, const Truck& t) {
  static const char* const kTypes[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  const EventTemplateSet* set = fleetEvents(ctx.templates, t.Fleet);
  if (!set) co_return;
  for (const char* type : kTypes) {
    const auto& templates = eventsOfType(*set, type);
    if (templates.empty()) {
      ctx.log.logf(LogLevel::kWarn, logFieldsOf(t), "卡车 {} 没有事件类型 {} 的事件定义", t.Id, type);
      continue;
    }
    for (const Event& tmpl : templates) {
      auto copy = cloneEvent(tmpl, ctx.log);
      if (!copy) continue;
      fillBusinessEvent(*copy, t);
      sendEvent(ctx, t, std::move(*copy));
      co_await sleepFor(ctx.preparationPause(ctx.timings.eventPause));
      if (t.faults) co_await passSimulatedTime(ctx.log, ctx.metrics, ctx.logRecords, t, ctx.timings.eventPause, ctx.truth);
    }
  }
}

namespace {

Task<void> publishEventAfter(EventContext ctx, std::chrono::nanoseconds delay, PublisherPtr client, std::string topic,
                             Event event, PublicationNote noted) {
  co_await sleepFor(delay);
  publishEvent(ctx, client, topic, event, std::move(noted));
}

}  // namespace

void sendEvent(const EventContext& ctx, const Truck& t, Event event) {
  const auto delay =
      ctx.preparationPause(ctx.timings.eventPublishDelay + ctx.timings.eventPublishDelayStep * t.random.below(3));
  const uint64_t seq = ++t.truthSeq;
  if (t.faults && !t.faults->online()) {
    // In an offline spell the event is kept with its time of now, or lost.
    completeEvent(event);
    auto text = writeJson(event);
    if (!text.ok()) {
      ctx.log.logf(LogLevel::kError, logFieldsOf(t), "事件 VIN {} JSON 编码错误: {}", t.Vin, text.error().message());
      return;
    }
    OutMessage m{TopicKind::kEvent, std::move(text).value()};
    m.seq = seq;
    const std::string payload = ctx.truth ? m.payload : std::string();
    t.faults->withhold(std::move(m));
    noteWithheld(ctx.truth, t, TopicKind::kEvent, seq, payload);
    return;
  }
  ctx.publishTasks.spawn(publishEventAfter(ctx, delay, t.Client, topicOf(t.Topics, TopicKind::kEvent), std::move(event),
                                           truthOfPublication(ctx.truth, t, TopicKind::kEvent, seq)));
}

}  // namespace uvivi
