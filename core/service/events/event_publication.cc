#include "core/service/events/event_publication.h"

#include <memory>

#include "core/service/json/json_text.h"
#include "core/service/text/timestamp.h"
#include "core/service/text/value_text.h"

namespace uvivi {
namespace {

const char* kindName(TopicKind kind) {
  return kind == TopicKind::kData ? "telemetry" : kind == TopicKind::kEvent ? "event" : "alarm";
}

}  // namespace

void publishEventLogged(Logger& log, const PublisherPtr& client, TopicKind topicKind, const std::string& topic,
                        const Event& event, const char* kind, std::atomic<uint64_t>* published,
                        PublicationNote noted) {
  auto it = event.find("vin");
  std::string vin = it == event.end() ? "<nil>" : valueText(*it);
  auto text = writeJson(event);
  if (!text.ok()) {
    log.logf(LogLevel::kError, {{"vin", vin}}, "{} VIN {} JSON 编码错误: {}", kind, vin, text.error().message());
    return;
  }
  auto payload = std::make_shared<const std::string>(std::move(text).value());
  client->publish(topicKind, topic, *payload,
                  [&log, kind, vin = std::move(vin), topic, payload, published,
                   noted = std::move(noted)](const Status& outcome) {
    if (!outcome.ok()) {
      log.logf(LogLevel::kWarn, {{"vin", vin}, {"topic", topic}}, "{} VIN {} 发布 MQTT 消息失败: {}", kind, vin,
               outcome->message());
    } else {
      if (published) published->fetch_add(1, std::memory_order_relaxed);
      log.logf(LogLevel::kInfo, {{"vin", vin}, {"topic", topic}}, "{} VIN {} 发布成功: {}", kind, vin, *payload);
    }
    if (noted) noted(*payload, outcome);
  });
}

TruthEntry truthEntryOf(const RunTruth& truth, const Truck& t, TopicKind kind, uint64_t seq, std::string_view payload,
                        std::string_view outcome, const Status* published) {
  TruthEntry e;
  e.wallMs = unixMilliseconds(wallClockNow());
  e.truck = t.Id;
  e.vin = t.Vin;
  e.fleet = t.RouteName;
  e.kind = kindName(kind);
  e.seq = seq;
  e.topic = topicOf(t.Topics, kind);
  e.payload = payload;
  const bool failed = published && !published->ok();
  e.outcome = failed ? "failed" : outcome;
  if (failed) e.reason = (*published)->message();
  e.withPayload = truth.payloads;
  return e;
}

void noteMessageLine(const RunTruth* truth, const Truck& t, const OutMessage& m, std::string_view outcome,
                     const Status* published) {
  if (!truth) return;
  TruthEntry e = truthEntryOf(*truth, t, m.kind, m.seq, m.payload, outcome, published);
  e.dataTime = m.dataTime;
  if (m.reported) {
    e.reportedLongitude = m.reported->first;
    e.reportedLatitude = m.reported->second;
  }
  if (m.malformed) e.faults.push_back("malformed");
  if (m.glitch) e.faults.push_back("position_glitch");
  if (m.swapped) e.faults.push_back("out_of_order");
  if (m.replayed) e.faults.push_back("replayed");
  truth->add(e);
}

PublicationNote truthOfPublication(const RunTruth* truth, const Truck& t, TopicKind kind, uint64_t seq) {
  if (!truth) return nullptr;
  return [truth = truth->shared_from_this(), truck = t.Id, vin = t.Vin, fleet = t.RouteName, kind, seq,
          topic = std::string(topicOf(t.Topics, kind))](const std::string& payload, const Status& outcome) {
    TruthEntry e;
    e.wallMs = unixMilliseconds(wallClockNow());
    e.truck = truck;
    e.vin = vin;
    e.fleet = fleet;
    e.kind = kindName(kind);
    e.seq = seq;
    e.topic = topic;
    e.payload = payload;
    e.outcome = outcome.ok() ? "published" : "failed";
    if (!outcome.ok()) e.reason = outcome->message();
    e.withPayload = truth->payloads;
    truth->add(e);
  };
}

void noteWithheld(const RunTruth* truth, const Truck& t, TopicKind kind, uint64_t seq, const std::string& payload) {
  if (!truth || !t.faults) return;
  // Kept: the last of what the spell keeps. Else its drop had its line.
  const auto& kept = t.faults->keptMessages();
  if (kept.empty() || kept.back().seq != seq) return;
  OutMessage m{kind, payload};
  m.seq = seq;
  noteMessageLine(truth, t, m, "buffered");
}

void noteLostWithTruck(const RunTruth* truth, const Truck& t) {
  if (!truth || !t.faults) return;
  if (const auto& held = t.faults->heldMessage()) noteMessageLine(truth, t, *held, "lost_at_stop");
  for (const OutMessage& m : t.faults->keptMessages()) noteMessageLine(truth, t, m, "lost_at_stop");
}

void logRecordOutcome(Logger& log, bool logRecords, const Truck& t, const Status& published, std::string_view payload) {
  if (!published.ok()) {
    log.logf(LogLevel::kWarn, logFieldsOf(t), "卡车 {} 发布 MQTT 数据消息失败: {}", t.Id, published->message());
  } else if (logRecords) {
    log.logf(log.detailLevel(), logFieldsOf(t), "卡车 {} ({}) 发布数据: {}", t.Id, t.RouteName, payload);
  }
}

Task<void> deliverKept(Logger& log, Metrics* metrics, bool logRecords, const Truck& t, const RunTruth* truth) {
  std::vector<OutMessage> kept = t.faults->takeKept();
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 信号恢复，补发 {} 条缓存消息", t.Id, kept.size());
  for (const OutMessage& m : kept) {
    const Status published = co_await publishAsync(*t.Client, m.kind, topicOf(t.Topics, m.kind), m.payload);
    t.faults->noteSent(m);
    noteMessageLine(truth, t, m, "replayed", &published);
    // Each line as the message would have had it when sent at once.
    if (m.kind == TopicKind::kData) {
      logRecordOutcome(log, logRecords, t, published, m.payload);
      continue;
    }
    const char* kind = m.kind == TopicKind::kAlarm ? "报警事件" : "事件";
    if (!published.ok()) {
      log.logf(LogLevel::kWarn, logFieldsOf(t), "{} VIN {} 发布 MQTT 消息失败: {}", kind, t.Vin, published->message());
      continue;
    }
    if (m.kind == TopicKind::kAlarm && metrics && m.alarmStatus >= 0) {
      metrics->alarmsPublished[static_cast<size_t>(m.alarmStatus)].fetch_add(1, std::memory_order_relaxed);
    }
    log.logf(LogLevel::kInfo, logFieldsOf(t), "{} VIN {} 发布成功: {}", kind, t.Vin, m.payload);
  }
}

Task<void> passSimulatedTime(Logger& log, Metrics* metrics, bool logRecords, const Truck& t,
                             std::chrono::nanoseconds simulated, const RunTruth* truth) {
  if (t.faults && t.faults->advance(simulated)) co_await deliverKept(log, metrics, logRecords, t, truth);
}

}  // namespace uvivi
