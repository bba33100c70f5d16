#include "core/service/shell/control_endpoints.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/json/json_text.h"
#include "core/service/run/replay.h"
#include "core/service/run/simulation_params.h"
#include "core/service/shell/body_reader.h"
#include "core/service/shell/config_file.h"
#include "core/service/shell/scenario_config.h"
#include "core/service/json/json_reader.h"
#include "core/service/text/timestamp.h"

namespace uvivi {
namespace {

// The largest load (in tonnes, either sign) that a start accepts: far above
// any truck, and small enough that the coal totals stay finite for as long
// as the process runs.
constexpr double kMaxLoadWeightTonnes = 1e9;
// The furthest a start waits for its "launch_at".
constexpr int64_t kLongestLaunchWaitMs = 24LL * 3600 * 1000;

// The fields of a start that hold JSON values of their own.
struct StartExtras {
  RawJsonField scenario;
  RawJsonField fleets;
  RawJsonField truth;
  RawJsonField replay;
  RawJsonField replayTime;
};

Status readSimulationParams(std::string_view body, SimulationParams& p, StartExtras& extras) {
  const BodyField fields[] = {
      {"main_order_number", &p.MainOrderNumber}, {"start_date_time", &p.StartDateTime},
      {"end_date_time", &p.EndDateTime},         {"frequency", &p.Frequency},
      {"load_weight", &p.LoadWeight},            {"truck_count", &p.TruckCount},
      {"coal_pickup_order", &p.CoalPickupOrder}, {"launch_at", &p.LaunchAtMs},
      {"scenario", &extras.scenario},            {"fleets", &extras.fleets},
      {"truth", &extras.truth},                  {"replay", &extras.replay},
      {"replay_time", &extras.replayTime},
  };
  return readBody(body, fields);
}

// The start's "fleets": {"NAME": COUNT, ...}, each count 0 to the run's
// limit. Errors are the 400 texts.
Result<std::map<size_t, int64_t>> fleetCountsOfStart(const Settings& settings, const std::string& text) {
  auto value = parseJson(text);
  if (!value.ok()) return Error("参数解析错误");
  std::map<size_t, int64_t> counts;
  if (value.value().is_null()) return counts;
  if (!value.value().is_object()) return Error("fleets 必须是对象，如 {\"route1\": 3}");
  for (const auto& [name, count] : value.value().items()) {
    auto fleet = fleetIndex(settings.fleets, name);
    if (!fleet) return Error(fmt::format("fleets 中有未知的车队 {}", shownKey(name)));
    if (!wholeNumberIn(count, 0, static_cast<double>(settings.maxTotalTrucks))) {
      return Error(fmt::format("fleets 中车队 {} 的数量必须在 0 到 {} 之间", shownKey(name), settings.maxTotalTrucks));
    }
    counts[*fleet] = count.get<int64_t>();
  }
  return counts;
}

// The trucks a run of `counts` launches at most: a fleet launched at the
// start its count, one launched on arrivals a batch per truck of its source.
double trucksOfRun(const FleetList& fleets, const std::vector<int64_t>& counts) {
  std::vector<double> trucks(fleets.size(), -1);
  const auto of = [&](size_t f, const auto& self) -> double {
    if (trucks[f] >= 0) return trucks[f];
    const double own = static_cast<double>(counts[f]);
    trucks[f] = fleets[f].afterArrival ? own * self(fleets[f].afterArrival->source, self) : own;
    return trucks[f];
  };
  double total = 0;
  for (size_t f = 0; f < fleets.size(); ++f) total += of(f, of);
  return total;
}

// What one kept message costs, about: a record's text of some 250 bytes,
// the message around it and its place in the truck's queue.
constexpr int64_t kBytesPerKeptMessage = 320;

// Store-and-forward keeps up to buffer_max messages in every truck of the
// run: all of them may be offline at once. A scenario whose buffers could
// together pass the settings' budget is refused before it starts.
Status checkBufferBudget(const Settings& settings, const SimulationParams& params) {
  if (!params.scenario || !params.scenario->signalLoss) return {};
  const SignalLoss& loss = *params.scenario->signalLoss;
  if (!loss.storeAndForward || loss.bufferMax == 0) return {};
  // The trucks the start launches and the batches their arrivals launch
  // (one batch per truck of the source fleet), within the fleet limits.
  const double launched = trucksOfRun(settings.fleets, fleetCountsOf(settings.fleets, params));
  const double trucks = std::min({launched, static_cast<double>(settings.maxConcurrentTrucks),
                                  static_cast<double>(settings.maxTotalTrucks)});
  const double mib = trucks * static_cast<double>(loss.bufferMax) * kBytesPerKeptMessage / (1024.0 * 1024.0);
  if (mib <= static_cast<double>(settings.bufferBudgetMib)) return {};
  return Error(fmt::format("scenario.signal_loss.buffer_max {} 过大: 本次运行最多 {:.0f} 辆车同时离线缓存, 约需 {:.0f} MiB, "
                           "超过 buffer_budget_mib {} MiB",
                           loss.bufferMax, trucks, mib, settings.bufferBudgetMib));
}

}  // namespace

Task<void> allStatusHandler(const ControlEndpoints& control, const HttpRequest&, HttpResponse& res) {
  const RunStatus now = control.run.status();
  nlohmann::json status = {{"is_running", now.running},
                           {"point1_total_coal", now.point1Coal},
                           {"point2_total_coal", now.point2Coal},
                           {"speed_multiplier", now.speedMultiplier}};
  auto text = writeJson(status);
  if (!text.ok()) co_return writePlainTextError(res, 500, "状态获取失败");
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(text).value();
}

Task<void> setSpeedHandler(const ControlEndpoints& control, const HttpRequest& req, HttpResponse& res) {
  double multiplier = 0;
  const BodyField fields[] = {{"multiplier", &multiplier}};
  if (auto err = readBody(req.body, fields); !err.ok()) {
    control.log.logf(LogLevel::kWarn, {}, "参数解析错误: {}", err->message());
    co_return writePlainTextError(res, 400, "参数解析错误");
  }
  if (!(multiplier > 0)) co_return writePlainTextError(res, 400, "multiplier 必须大于0");
  control.run.setSpeed(multiplier);
  control.log.logf(LogLevel::kInfo, {{"multiplier", multiplier}}, "速度倍数已设置为 {:.2f}", multiplier);
  writePlainText(res, 200, fmt::format("速度倍数已设置为 {:.2f}", multiplier));
}

// A start's "replay" (a run id under the truth dir) and "replay_time"
// ("original" or "now"): the recorded run, read on the helper thread, and
// the start's fields it leaves out taken from the recorded start (its
// trucks those of the recording; from now, for a day at most). Errors are
// the 400 texts.
Task<Status> replayOfStart(const ControlEndpoints& control, const StartExtras& extras, SimulationParams& params) {
  const Settings& settings = control.settings;
  if (!extras.replay.present) co_return Error("replay_time 只能与 replay 一同给出");
  if (extras.scenario.present) co_return Error("replay 不能与 scenario 一同给出: 回放发送录制的消息");
  auto id = parseJson(extras.replay.text);
  if (!id.ok() || !id.value().is_string() || !isRunId(id.value().get<std::string>())) {
    co_return Error("replay 必须是运行记录目录下一次运行的 ID");
  }
  bool rewrite = false;
  if (extras.replayTime.present) {
    auto time = parseJson(extras.replayTime.text);
    if (!time.ok() || !time.value().is_string() ||
        (time.value() != "original" && time.value() != "now")) {
      co_return Error("replay_time 必须是 \"original\" 或 \"now\"");
    }
    rewrite = time.value() == "now";
  }
  const std::string runId = id.value().get<std::string>();
  const auto load = [&] { return loadReplay(settings.truthDir, runId, rewrite); };
  auto plan = co_await control.files.offload(load);
  if (!plan.ok()) co_return plan.error();
  const nlohmann::json& recorded = plan.value()->request;
  const auto text = [&](std::string& field, const char* key) {
    if (field.empty() && recorded.contains(key) && recorded[key].is_string()) field = recorded[key].get<std::string>();
  };
  text(params.MainOrderNumber, "main_order_number");
  text(params.CoalPickupOrder, "coal_pickup_order");
  if (params.Frequency == 0) params.Frequency = recorded.value("frequency", 1.0);
  if (params.LoadWeight == 0) params.LoadWeight = recorded.value("load_weight", 0.0);
  const Instant now = wallClockNow();
  if (params.StartDateTime.empty()) params.StartDateTime = timestampText(now);
  if (params.EndDateTime.empty()) params.EndDateTime = timestampText(Instant{now.seconds + 86400, 0});
  params.TruckCount = static_cast<int64_t>(plan.value()->trucks.size());
  params.FleetCounts.clear();
  for (size_t f = 0; f < settings.fleets.size(); ++f) params.FleetCounts[f] = 0;
  for (const ReplayedTruck& t : plan.value()->trucks) ++params.FleetCounts[fleetIndex(settings.fleets, t.fleet).value_or(0)];
  params.replay = std::move(plan).value();
  co_return Status{};
}

Task<void> startHandler(const ControlEndpoints& control, const HttpRequest& req, HttpResponse& res) {
  const Settings& settings = control.settings;
  SimulationParams params;
  StartExtras extras;
  if (auto err = readSimulationParams(req.body, params, extras); !err.ok()) {
    control.log.logf(LogLevel::kWarn, {}, "参数解析错误: {}", err->message());
    co_return writePlainTextError(res, 400, "参数解析错误");
  }
  if (extras.replay.present || extras.replayTime.present) {
    auto replay = co_await replayOfStart(control, extras, params);
    if (!replay.ok()) co_return writePlainTextError(res, 400, replay.error().message());
  }
  if (params.MainOrderNumber.empty()) co_return writePlainTextError(res, 400, "main_order_number 是必填字段");
  if (params.StartDateTime.empty() || params.EndDateTime.empty()) {
    co_return writePlainTextError(res, 400, "start_date_time 和 end_date_time 为必填字段");
  }
  if (params.TruckCount < 1 || params.TruckCount > settings.maxTotalTrucks) {
    co_return writePlainTextError(res, 400,
                                  fmt::format("truck_count 必须在 1 到 {} 之间", settings.maxTotalTrucks));
  }
  if (!(params.Frequency > 0)) co_return writePlainTextError(res, 400, "frequency 必须大于0");
  if (params.CoalPickupOrder.empty()) co_return writePlainTextError(res, 400, "coal_pickup_order 是必填字段");
  if (!(std::fabs(params.LoadWeight) <= kMaxLoadWeightTonnes)) {
    co_return writePlainTextError(res, 400,
                                  fmt::format("load_weight 必须在 -{0:.0f} 到 {0:.0f} 之间", kMaxLoadWeightTonnes));
  }
  if (params.LaunchAtMs != -1) {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (params.LaunchAtMs < 0 || params.LaunchAtMs > nowMs + kLongestLaunchWaitMs) {
      co_return writePlainTextError(res, 400, "launch_at 必须是一天之内的时刻 (Unix 毫秒)");
    }
  }
  // Every event and alarm of the run copies these texts.
  for (const auto& [key, text] : {std::pair{"main_order_number", &params.MainOrderNumber},
                                  std::pair{"start_date_time", &params.StartDateTime},
                                  std::pair{"end_date_time", &params.EndDateTime},
                                  std::pair{"coal_pickup_order", &params.CoalPickupOrder}}) {
    if (text->size() > maxStartTextBytes) {
      co_return writePlainTextError(res, 400, fmt::format("{} 不能超过 {} 字节", key, maxStartTextBytes));
    }
  }
  if (extras.fleets.present && !params.replay) {
    auto counts = fleetCountsOfStart(settings, extras.fleets.text);
    if (!counts.ok()) co_return writePlainTextError(res, 400, counts.error().message());
    params.FleetCounts = std::move(counts).value();
  }
  // The start's own scenario, else the settings' one; a replay sends what
  // was recorded, faults and all.
  params.scenario = params.replay ? nullptr : settings.scenario;
  if (extras.scenario.present) {
    auto value = parseJson(extras.scenario.text);
    if (!value.ok()) co_return writePlainTextError(res, 400, "参数解析错误");
    // A named scenario is a file: read on the service loop's helper thread,
    // so that the status never waits behind it.
    auto read = co_await control.files.offload(
        [&value, &dir = settings.configDir] { return scenarioOf(value.value(), dir); });
    if (!read.ok()) co_return writePlainTextError(res, 400, read.error().message());
    params.scenario = std::move(read).value();
  }
  if (extras.truth.present) {
    // true, false, or {"payloads": true/false}.
    auto value = parseJson(extras.truth.text);
    const bool payloads = settings.truthPayloads;
    if (value.ok() && value.value().is_boolean()) {
      if (value.value().get<bool>()) params.TruthPayloads = payloads;
    } else if (value.ok() && value.value().is_object() && value.value().size() == 1 &&
               value.value().contains("payloads") && value.value()["payloads"].is_boolean()) {
      params.TruthPayloads = value.value()["payloads"].get<bool>();
    } else {
      co_return writePlainTextError(res, 400, "truth 必须是 true、false 或 {\"payloads\": true/false}");
    }
  } else if (settings.truthEveryRun) {
    params.TruthPayloads = settings.truthPayloads;
  }
  params.Request = req.body;
  if (auto err = checkBufferBudget(settings, params); !err.ok()) {
    co_return writePlainTextError(res, 400, err.error().message());
  }
  const Status started = co_await control.run.start(std::move(params));
  if (!started.ok()) co_return writePlainTextError(res, 403, started->message());
  writePlainText(res, 200, "模拟已启动");
}

Task<void> scenariosHandler(const ControlEndpoints& control, const HttpRequest&, HttpResponse& res) {
  const auto list = [&dir = control.settings.configDir] { return scenarioList(dir); };
  const nlohmann::json scenarios = co_await control.files.offload(list);
  auto text = writeJson(scenarios);
  if (!text.ok()) co_return writePlainTextError(res, 500, "状态获取失败");
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.body = std::move(text).value();
}

Task<void> stopHandler(const ControlEndpoints& control, const HttpRequest&, HttpResponse& res) {
  co_await control.run.stop();
  writePlainText(res, 200, "模拟已停止");
}

Task<void> healthzHandler(const std::atomic<bool>& shuttingDown, const HttpRequest&, HttpResponse& res) {
  if (shuttingDown.load(std::memory_order_relaxed)) co_return writePlainTextError(res, 503, "服务正在停止");
  writePlainText(res, 200, "ok");
}

}  // namespace uvivi
