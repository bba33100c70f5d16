#include "core/service/run/run_controller.h"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/run/run_client.h"
#include "core/service/text/durations.h"
#include "core/service/text/timestamp.h"
#include "core/service/text/value_text.h"
#include "core/service/run/dispatch.h"
#include "core/service/run/service_state.h"

namespace uvivi {
namespace {

constexpr size_t kMinRoutePoints = 2;

uint64_t publicationFailures(const Metrics& m) {
  uint64_t failed = 0;
  for (const TopicCounters& topic : m.topics) failed += topic.failed.load(std::memory_order_relaxed);
  return failed;
}

uint64_t publishedOn(const Metrics& m, TopicKind topic) {
  return m.topics[static_cast<size_t>(topic)].published.load(std::memory_order_relaxed);
}

// The run's counters as its launch found them.
RunSnapshot launchedRun(ServiceState& state, const SimulationParams& params, int64_t adjustedTotalDuration) {
  const Metrics& m = state.metrics;
  RunSnapshot run{params.MainOrderNumber, params.CoalPickupOrder, params.StartDateTime, params.EndDateTime,
                  std::chrono::steady_clock::now(), {}, {}, {}, publicationFailures(m)};
  run.deadline = run.launched + std::chrono::nanoseconds(adjustedTotalDuration);
  for (size_t f = 0; f < state.settings.fleets.size(); ++f) {
    run.trucksStartedAtLaunch.push_back(m.trucksStarted[f].load(std::memory_order_relaxed));
  }
  for (size_t i = 0; i < run.publishedAtLaunch.size(); ++i) {
    run.publishedAtLaunch[i] = m.topics[i].published.load(std::memory_order_relaxed);
  }
  run.scenario = params.scenario != nullptr;
  for (size_t k = 0; k < faultKinds; ++k) run.faultsAtLaunch[k] = m.faultsInjected[k].load(std::memory_order_relaxed);
  return run;
}

// The line with a launched run's totals, once its trucks have ended.
void logRunSummary(ServiceState& state, const RunSnapshot& run) {
  const Metrics& m = state.metrics;
  const auto since = [&](TopicKind topic) {
    return publishedOn(m, topic) - run.publishedAtLaunch[static_cast<size_t>(topic)];
  };
  const FleetList& fleets = state.settings.fleets;
  std::string trucks;
  for (size_t f : summaryOrder(fleets)) {
    const uint64_t started = m.trucksStarted[f].load(std::memory_order_relaxed) - run.trucksStartedAtLaunch.at(f);
    trucks += fmt::format("{}{} {} 辆", trucks.empty() ? "" : ", ", fleets[f].texts.summary, started);
  }
  const auto length = std::chrono::steady_clock::now() - run.launched;
  std::string faults;
  if (run.scenario) {
    // The faults the run's trucks injected, every kind named.
    const auto injected = [&](FaultKind kind) {
      const auto k = static_cast<size_t>(kind);
      return m.faultsInjected[k].load(std::memory_order_relaxed) - run.faultsAtLaunch[k];
    };
    faults = fmt::format(", 注入故障: 重复 {} 条, 乱序 {} 条, 畸形 {} 条, 位置跳变 {} 条, 离线丢失 {} 条, 补发 {} 条",
                         injected(FaultKind::kDuplicate), injected(FaultKind::kOutOfOrder),
                         injected(FaultKind::kMalformed), injected(FaultKind::kPositionGlitch),
                         injected(FaultKind::kDroppedOffline), injected(FaultKind::kReplayed));
  }
  state.log.logf("本次模拟汇总: 主订单 {}, 运行时长 {}, 车辆 {}, 数据 {} 条, 业务事件 {} 条, "
                 "异常状态事件 {} 条, 发布失败 {} 条{}",
                 run.mainOrderNumber, durationText(std::chrono::nanoseconds(length).count()), trucks,
                 since(TopicKind::kData), since(TopicKind::kEvent), since(TopicKind::kAlarm),
                 publicationFailures(m) - run.failedAtLaunch, faults);
}

// Steps 2 to 5 of a close: with the stop signal already fired, wait for the
// truck tasks and reset the run counters. The caller holds simMutex.
Task<void> finishClose(ServiceState& state) {
  co_await state.truckTasks.wait();
  if (auto run = state.fleet.run()) {
    state.fleet.clearRun();
    state.metrics.runsEnded.fetch_add(1, std::memory_order_relaxed);
    logRunSummary(state, *run);
  }
  {
    MutexLock lock(state.grantedMutex);
    state.trucksGranted = 0;
  }
  state.stock.clearActive();
  state.log.log("所有车辆模拟已停止");
  // The run's trucks are gone: what the allocator keeps of their memory
  // goes back to the system (a large fleet leaves hundreds of megabytes).
  state.loop.background([] { ::malloc_trim(0); });
}

// The caller holds simMutex.
Task<void> closeSimulation(ServiceState& state) {
  if (state.stopSignal) {
    state.stopSignal->fire();
    state.stopSignal = nullptr;
  }
  co_await finishClose(state);
}

Result<std::shared_ptr<const RouteList>> loadRoute(ServiceState& state, const std::string& file) {
  auto route = loadRouteFromFile(file, state.log);
  if (!route.ok()) return route.error();
  if (route.value().size() < kMinRoutePoints) {
    return Error(fmt::format("路线文件 {} 至少需要 {} 个点，实际只有 {} 个", file, kMinRoutePoints,
                             route.value().size()));
  }
  return std::make_shared<const RouteList>(std::move(route).value());
}

// The end-of-run timer of one run.
Task<void> endOfRunTimer(ServiceState& state, StopSignalPtr stop, int64_t adjustedTotalDuration) {
  const bool stopped = co_await stop->sleepFor(std::chrono::nanoseconds(adjustedTotalDuration));
  if (stopped) {
    state.log.log("收到停止信号，停止模拟");
    co_return;
  }
  state.log.log("达到结束时间，停止模拟");
  co_await stopSimulationOf(state, stop);
}

// The caller holds simMutex: the trucks granted to a fleet launched at the
// start by the fleet limits.
Result<int64_t> grantAtStart(ServiceState& state, int64_t truckCount, const FleetTexts& texts) {
  auto toStart = trucksWithinFleetLimits(state, truckCount, texts);
  if (!toStart.ok()) return toStart;
  MutexLock lock(state.grantedMutex);
  state.trucksGranted += toStart.value();
  return toStart;
}

// What a start prepares before it waits for its start time.
struct PreparedRun {
  Instant startInstant;
  Instant endInstant;
  FleetView::Routes routes;                   // by fleet, each in its driving order
  std::vector<int64_t> counts;                // trucks by fleet
  PublisherPtr mqttClient;                    // shared by the trucks, or
  std::shared_ptr<TruckConnector> connector;  // a connection per truck
};

// Every fleet's route, read on the loop's helper thread (a route file may
// be large).
Result<FleetView::Routes> loadRoutes(ServiceState& state) {
  FleetView::Routes routes;
  for (const FleetSpec& fleet : state.settings.fleets) {
    auto route = loadRoute(state, fleet.routeFile);
    if (!route.ok()) return route.error();
    routes.push_back(fleet.reversed ? std::make_shared<const RouteList>(reverseRoute(*route.value())) : route.value());
  }
  return routes;
}

// The fleets launched at the start, in list order, with trucks in this run.
std::vector<size_t> fleetsLaunchedAtStart(const FleetList& fleets, const std::vector<int64_t>& counts) {
  std::vector<size_t> out;
  for (size_t f = 0; f < fleets.size(); ++f) {
    if (!fleets[f].afterArrival && counts[f] > 0) out.push_back(f);
  }
  return out;
}

// The caller holds simMutex.
Task<Result<PreparedRun>> prepareRun(ServiceState& state, const SimulationParams& params) {
  PreparedRun run;
  auto start = parseTimestamp(params.StartDateTime);
  if (!start.ok()) co_return Error(fmt::format("开始时间格式错误: {}", start.error().message()));
  run.startInstant = start.value();
  auto end = parseTimestamp(params.EndDateTime);
  if (!end.ok()) co_return Error(fmt::format("结束时间格式错误: {}", end.error().message()));
  run.endInstant = end.value();
  auto routes = co_await state.loop.offload([&state] { return loadRoutes(state); });
  if (!routes.ok()) co_return routes.error();
  run.routes = std::move(routes).value();
  state.fleet.setRoutes(run.routes);
  run.counts = fleetCountsOf(state.settings.fleets, params);
  if (state.settings.connectionPerTruck) {
    // Every truck on the road holds a connection: at least those the start
    // launches.
    const std::vector<size_t> first = fleetsLaunchedAtStart(state.settings.fleets, run.counts);
    int64_t launched = 0;
    for (size_t f : first) launched += run.counts[f];
    const int64_t atOnce = std::min(launched, state.settings.maxConcurrentTrucks);
    if (auto err = checkOpenFilesFor(atOnce); !err.ok()) co_return err.error();
    const std::string& firstFleet = state.settings.fleets[first.empty() ? 0 : first.front()].name;
    auto connector = co_await createTruckConnector(state, firstFleet);
    if (!connector.ok()) co_return connector.error();
    run.connector = std::move(connector).value();
    co_return run;
  }
  auto client = co_await createMqttClient(state);
  if (!client.ok()) co_return client.error();
  run.mqttClient = client.value();
  co_return run;
}

// A start that fails after creating its stop signal leaves no run behind:
// the signal is fired (ending a timer it armed) and cleared. The caller
// holds simMutex.
Error abandonStart(ServiceState& state, const StopSignalPtr& stop, Error error) {
  stop->fire();
  if (state.stopSignal == stop) state.stopSignal = nullptr;
  return error;
}

// The grants of the fleets launched at the start. The first one's refusal
// is the start's; a later one's leaves that fleet without trucks.
Result<std::vector<int64_t>> grantFleetsAtStart(ServiceState& state, const std::vector<int64_t>& counts) {
  const FleetList& fleets = state.settings.fleets;
  std::vector<int64_t> granted(fleets.size(), 0);
  bool first = true;
  for (size_t f : fleetsLaunchedAtStart(fleets, counts)) {
    auto toStart = grantAtStart(state, counts[f], fleets[f].texts);
    if (!toStart.ok() && first) return toStart.error();
    if (toStart.ok()) granted[f] = toStart.value();
    first = false;
  }
  return granted;
}

void launchRun(ServiceState& state, const SimulationParams& params, const PreparedRun& prepared,
               const RunHandles& handles, const ArrivalLaunches& arrivals, const std::vector<int64_t>& granted) {
  const FleetList& fleets = state.settings.fleets;
  const auto orderOf = [&](size_t f, int64_t trucks) {
    const double frequency = fleets[f].everyMinutes.value_or(params.Frequency);
    return LaunchOrder{f, prepared.routes[f], params.LoadWeight, trucks, frequency, params.MainOrderNumber,
                       params.CoalPickupOrder};
  };
  for (size_t f = 0; f < fleets.size(); ++f) {
    if (granted[f] <= 0) continue;
    LaunchOrder order = orderOf(f, granted[f]);
    state.log.logf(fmt::runtime(fleets[f].texts.launching), order.truckCount, order.frequency);
    state.runTasks.spawn(startRoute(state, handles, std::move(order)));
  }
  for (size_t f = 0; f < fleets.size(); ++f) {
    if (const ArrivalLaunches::Rule* rule = arrivals.rule(f)) {
      state.runTasks.spawn(runArrivalLauncher(state, handles, orderOf(f, prepared.counts[f]), *rule));
    }
  }
}

}  // namespace

std::vector<int64_t> fleetCountsOf(const FleetList& fleets, const SimulationParams& params) {
  std::vector<int64_t> counts;
  for (size_t f = 0; f < fleets.size(); ++f) {
    auto given = params.FleetCounts.find(f);
    counts.push_back(given != params.FleetCounts.end() ? given->second : fleets[f].truckCount.value_or(params.TruckCount));
  }
  return counts;
}

Task<Status> startSimulation(ServiceState& state, SimulationParams params) {
  StopSignalPtr stop;
  PreparedRun prepared;
  double currentMultiplier;
  int64_t adjustedWaitDuration = 0;
  {
    auto sim = co_await state.simMutex.lock();
    if (state.stopSignal) co_return Error("模拟已经在运行中");
    stop = std::make_shared<StopSignal>(state.loop.executor());
    state.stopSignal = stop;
    auto run = co_await prepareRun(state, params);
    if (!run.ok()) co_return abandonStart(state, stop, run.error());
    prepared = std::move(run).value();
    const Instant now = wallClockNow();
    currentMultiplier = state.speed.multiplier();
    if (now < prepared.startInstant) {
      const int64_t waitDuration = nanosecondsBetween(prepared.startInstant, now);
      adjustedWaitDuration = scaleDuration(waitDuration, currentMultiplier);
      state.log.logf("等待 {} 后开始模拟", durationText(adjustedWaitDuration));
    } else {
      state.log.log("开始时间已过去，立即开始模拟");
    }
  }
  // simMutex is free during the waits: a stop ends the pending start, and a
  // second start is refused because the stop signal is set.
  if (params.LaunchAtMs >= 0) {
    const auto launchAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(params.LaunchAtMs));
    const auto wait = launchAt - std::chrono::system_clock::now();
    if (wait.count() > 0) {
      state.log.logf("等待 {} 后与其他分片同时开始", durationText(std::chrono::nanoseconds(wait).count()));
      if (co_await stop->sleepFor(std::chrono::nanoseconds(wait))) co_return Status{};
    }
    // The start time is measured from the launch.
    const Instant now = wallClockNow();
    adjustedWaitDuration =
        now < prepared.startInstant ? scaleDuration(nanosecondsBetween(prepared.startInstant, now), currentMultiplier) : 0;
  }
  if (adjustedWaitDuration > 0) {
    const bool stopped = co_await stop->sleepFor(std::chrono::nanoseconds(adjustedWaitDuration));
    if (stopped) co_return Status{};
  }

  auto sim = co_await state.simMutex.lock();
  if (state.stopSignal != stop) co_return Status{};  // stopped as the wait ended
  const int64_t totalDuration = nanosecondsBetween(prepared.endInstant, prepared.startInstant);
  const int64_t adjustedTotalDuration = scaleDuration(totalDuration, currentMultiplier);
  if (adjustedTotalDuration <= 0) {
    state.log.log("结束时间早于或等于开始时间，停止模拟");
    co_await closeSimulation(state);
    co_return Status{};
  }
  state.runTasks.spawn(endOfRunTimer(state, stop, adjustedTotalDuration));
  auto granted = grantFleetsAtStart(state, prepared.counts);
  if (!granted.ok()) co_return abandonStart(state, stop, granted.error());
  auto arrivals = std::make_shared<ArrivalLaunches>(state.loop.executor(), state.settings.fleets, prepared.counts,
                                                    state.truckTasks, stop);
  const RunHandles handles{stop, prepared.mqttClient, truckContextOf(state, prepared.connector, arrivals),
                           params.scenario};
  launchRun(state, params, prepared, handles, *arrivals, granted.value());
  state.fleet.setRun(launchedRun(state, params, adjustedTotalDuration));
  state.metrics.runsStarted.fetch_add(1, std::memory_order_relaxed);
  co_return Status{};
}

Task<void> stopSimulation(ServiceState& state) {
  auto sim = co_await state.simMutex.lock();
  if (!state.stopSignal) {
    state.log.log("模拟未在运行中");
    co_return;
  }
  co_await closeSimulation(state);
}

Task<void> stopSimulationOf(ServiceState& state, StopSignalPtr stop) {
  auto sim = co_await state.simMutex.lock();
  if (!state.stopSignal || state.stopSignal != stop) {
    state.log.log("模拟未在运行中");
    co_return;
  }
  co_await closeSimulation(state);
}

}  // namespace uvivi
