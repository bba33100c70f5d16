/*
 * Plays one truck's recorded messages back through its client, keeping the recorded spacing
 * between them. startReplayTruckTask spawns runReplay, which lists the truck in the fleet, awaits
 * replay and undoes the bookkeeping afterwards. For each message, replay sleeps out the gap,
 * optionally moves the payload's time stamps with shiftTimestamps, publishes, and passes data
 * records to showRecord. The stop signal ends the loop between messages.
 */
#include "core/service/truck/replay_truck.h"

#include <algorithm>
#include <cctype>

#include "core/service/events/event_publication.h"
#include "core/service/json/json_reader.h"
#include "core/service/loop/waiter.h"
#include "core/service/text/timestamp.h"

namespace uvivi {
namespace {

// The strict shape matters because the caller skips a fixed 19 characters plus the quote, while
// parseTimestamp would also take a one-digit hour or a fraction.
bool isTimestampAt(std::string_view s, size_t at) {
  // "DDDD-DD-DD DD:DD:DD" followed by the closing quote.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (at + kShape.size() >= s.size() || s[at + kShape.size()] != '"') return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = s[at + i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
  }
  return true;
}

// What /fleet shows of a replayed record: its place and speed, when its
// payload is a well-formed record.
void showRecord(const Truck& t, std::string_view payload, const Status& published) {
  auto record = parseJson(payload);
  // Indexes 10, 11 and 18 are latitude, longitude and speed in the order appendTelemetryRecord
  // writes, so 19 values are the least that can be read.
  if (!record.ok() || !record.value().is_array() || record.value().size() < 19) return;
  const auto& r = record.value();
  if (!r[10].is_number() || !r[11].is_number() || !r[18].is_number()) return;
  t.view->recordPosition(r[10].get<double>(), r[11].get<double>(), r[18].get<double>(), false, 0,
                         published.ok() ? RecordDelivery::kPublished : RecordDelivery::kFailed, wallClockNow());
}

Task<void> replay(const TruckContext& ctx, Truck& t, const ReplayedTruck& recorded, const TruckRunSignals& signals,
                  const ReplayTiming& timing, bool& active) {
  co_await ctx.truckSlots.acquire();
  // Tells runReplay that a slot is held, so that it is given back on every way out, the early
  // return below included.
  active = true;
  if (ctx.stock.enterRoad(t.Fleet)) ctx.events.log.log("模拟开始，有车辆正在运行");
  Logger& log = ctx.events.log;
  t.view->setIdentity(t.Vin, t.Waybill, t.CarPlate, t.DriverName);
  if (ctx.connector) {
    t.Client = co_await ctx.connector->connect(t, signals.stop);
    if (!t.Client || signals.stop->fired()) co_return;
  }
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 开始回放 {} 条消息", t.Id, recorded.messages.size());
  t.view->setPhase(TruckPhase::kDriving);
  const auto executor = co_await asio::this_coro::executor;
  Waiter pause(executor);
  const TelemetryContext& telemetry = ctx.telemetry;
  int64_t lastMs = timing.firstMadeMs;
  size_t sent = 0;
  for (const ReplayMessage& m : recorded.messages) {
    // Gaps count from the latest time so far, which never moves back: after 1000, times of 3000,
    // 2500 and 3500 wait 2000, 0 and 500 ms before speed scaling.
    const int64_t gapMs = std::max<int64_t>(0, m.madeMs - lastMs);
    lastMs = std::max(lastMs, m.madeMs);
    if (gapMs > 0 && co_await sleepAtSpeed(telemetry.speed, *signals.stop, pause, std::chrono::milliseconds(gapMs),
                                           telemetry.loop, telemetry.loopFigures)) {
      break;
    }
    // A message without a gap skips the sleep, so the signal is tested here too.
    if (signals.stop->fired()) break;
    // Each message gets its own shift in whole seconds, from its recorded time to now.
    const std::string shifted =
        timing.rewriteTime ? shiftTimestamps(m.payload, (unixMilliseconds(wallClockNow()) - m.madeMs) / 1000) : "";
    const std::string& payload = timing.rewriteTime ? shifted : m.payload;
    const Status published = co_await publishAsync(*t.Client, m.kind, m.topic, payload);
    if (!published.ok()) {
      log.logf(LogLevel::kWarn, logFieldsOf(t), "卡车 {} 回放消息失败: {}", t.Id, published->message());
    }
    ++sent;
    if (telemetry.truth) {
      TruthEntry e = truthEntryOf(*telemetry.truth, t, m.kind, ++t.truthSeq, payload, "published", &published);
      e.topic = m.topic;
      telemetry.truth->add(e);
    }
    if (m.kind == TopicKind::kData) showRecord(t, payload, published);
  }
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 回放结束: 已发送 {} 条消息", t.Id, sent);
}

// Parameters are taken by value so that the coroutine keeps context, truck and recording alive
// while replay uses references to them.
Task<void> runReplay(std::shared_ptr<const TruckContext> context, std::unique_ptr<Truck> t,
                     std::shared_ptr<const ReplayedTruck> recorded, TruckRunSignals signals, ReplayTiming timing) {
  const TruckContext& ctx = *context;
  ctx.fleet.add(t->view);
  bool active = false;
  const auto exitSteps = [&] {
    if (active) {
      if (ctx.stock.leaveRoad(t->Fleet)) ctx.events.log.log("所有车辆已停止运行");
      ctx.truckSlots.release();
    }
    ctx.fleet.remove(t->Id);
  };
  try {
    co_await replay(ctx, *t, *recorded, signals, timing, active);
  } catch (...) {
    exitSteps();
    throw;
  }
  exitSteps();
}

}  // namespace

std::string shiftTimestamps(std::string_view payload, int64_t seconds) {
  std::string out;
  out.reserve(payload.size());
  size_t i = 0;
  while (i < payload.size()) {
    const char c = payload[i];
    out.push_back(c);
    ++i;
    // An escaped character is copied along with its backslash, so an escaped quote is not taken
    // for the start of a text.
    if (c == '\\' && i < payload.size()) {
      out.push_back(payload[i++]);
      continue;
    }
    if (c != '"' || !isTimestampAt(payload, i)) continue;
    auto at = parseTimestamp(payload.substr(i, 19));
    // Right shape but impossible value, such as month 13: the text is copied on unchanged.
    if (!at.ok()) continue;
    Instant moved = at.value();
    moved.seconds += seconds;
    out += timestampText(moved);
    out.push_back('"');
    // Passes the 19 characters and the closing quote, already written above, which would otherwise
    // be taken for an opening one.
    i += 20;
  }
  return out;
}

void startReplayTruckTask(std::shared_ptr<const TruckContext> context, std::unique_ptr<Truck> t,
                          std::shared_ptr<const ReplayedTruck> recorded, TruckRunSignals signals, ReplayTiming timing) {
  TaskGroup& truckTasks = context->truckTasks;
  truckTasks.spawn(runReplay(std::move(context), std::move(t), std::move(recorded), std::move(signals), timing));
}

}  // namespace uvivi
