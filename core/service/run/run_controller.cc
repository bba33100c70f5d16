#include "core/service/run/run_controller.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/common/durations.h"
#include "core/service/common/timestamp.h"
#include "core/service/common/value_text.h"
#include "core/service/run/dispatch.h"
#include "core/service/state/service_state.h"

namespace uvivi {
namespace {

constexpr size_t kMinRoutePoints = 2;

// Steps 2 to 5 of a close: with the stop signal already fired, wait for the
// truck tasks and reset the run counters.
void finishClose(ServiceState& state) REQUIRES(state.simMutex) {
  state.simulationWaitGroup.wait();
  {
    MutexLock lock(state.totalVehiclesMutex);
    state.totalVehiclesStartedRoute1 = 0;
    state.totalVehiclesStartedRoute2 = 0;
  }
  {
    MutexLock lock(state.activeTrucksMutex);
    state.activeTrucks = 0;
    state.isRunning.store(0);
  }
  state.log.log("所有车辆模拟已停止");
}

void closeSimulation(ServiceState& state) REQUIRES(state.simMutex) {
  if (state.simulationStopChan) {
    state.simulationStopChan->fire();
    state.simulationStopChan = nullptr;
  }
  finishClose(state);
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

// Run tasks drop what they hold (the run's client among it) before they
// count themselves ended.
void startRunTask(ServiceState& state, std::function<void()> body) {
  state.runTasks.add();
  std::thread([&state, body = std::move(body)]() mutable {
    body();
    body = nullptr;
    state.runTasks.done();
  }).detach();
}

// The end-of-run timer of one run.
void startEndOfRunTimer(ServiceState& state, StopSignalPtr stop, int64_t adjustedTotalDuration) {
  startRunTask(state, [&state, stop = std::move(stop), adjustedTotalDuration]() {
    if (stop->waitFor(std::chrono::nanoseconds(adjustedTotalDuration))) {
      state.log.log("收到停止信号，停止模拟");
      return;
    }
    state.log.log("达到结束时间，停止模拟");
    stopSimulationOf(state, stop);
  });
}

// Under simMutex: the trucks granted to route 2 by the fleet limits.
Result<int64_t> grantRoute2(ServiceState& state, int64_t truckCount) REQUIRES(state.simMutex) {
  static constexpr FleetLimitTexts kTexts{"无法发车，达到最大总车辆数限制", "限制发车数量为 {} 辆车，因达到最大并发限制",
                                          "无法发车，达到最大并发限制"};
  auto toStart = trucksWithinFleetLimits(state, truckCount, kTexts);
  if (!toStart.ok()) return toStart;
  MutexLock lock(state.totalVehiclesMutex);
  state.totalVehiclesStartedRoute2 += toStart.value();
  return toStart;
}

// What a start prepares before it waits for its start time.
struct PreparedRun {
  Instant startInstant;
  Instant endInstant;
  std::shared_ptr<const RouteList> routeG7;
  std::shared_ptr<const RouteList> routeMine;
  PublisherPtr mqttClient;
};

Result<PreparedRun> prepareRun(ServiceState& state, const SimulationParams& params) REQUIRES(state.simMutex) {
  PreparedRun run;
  auto start = parseTimestamp(params.StartDateTime);
  if (!start.ok()) return Error(fmt::format("开始时间格式错误: {}", start.error().message()));
  run.startInstant = start.value();
  auto end = parseTimestamp(params.EndDateTime);
  if (!end.ok()) return Error(fmt::format("结束时间格式错误: {}", end.error().message()));
  run.endInstant = end.value();
  auto route1 = loadRoute(state, state.settings.routeFile1);
  if (!route1.ok()) return route1.error();
  run.routeG7 = route1.value();
  auto route2 = loadRoute(state, state.settings.routeFile2);
  if (!route2.ok()) return route2.error();
  run.routeMine = std::make_shared<const RouteList>(reverseRoute(*route2.value()));
  auto client = createMQTTClient(state);
  if (!client.ok()) return client.error();
  run.mqttClient = client.value();
  return run;
}

// A start that fails after creating its stop signal leaves no run behind:
// the signal is fired (ending a timer it armed) and cleared.
Error abandonStart(ServiceState& state, const StopSignalPtr& stop, Error error) REQUIRES(state.simMutex) {
  stop->fire();
  if (state.simulationStopChan == stop) state.simulationStopChan = nullptr;
  return error;
}

void launchRun(ServiceState& state, const SimulationParams& params, const PreparedRun& prepared,
               const RunHandles& handles, int64_t toStart) {
  state.log.logf("开始煤矿到陆港2路线(电车)，共发车 {} 辆车，每 {:.2f} 分钟发一辆车", toStart, params.Frequency);
  startRunTask(state, [&state, handles, order = LaunchOrder{prepared.routeMine, params.LoadWeight, toStart, "route2",
                                                            params.Frequency, params.MainOrderNumber,
                                                            params.CoalPickupOrder}]() {
    startRoute(state, handles, order);
  });
  startRunTask(state, [&state, handles,
                       request = Route1Request{params.TruckCount, params.Frequency, params.LoadWeight,
                                               params.MainOrderNumber, params.CoalPickupOrder},
                       routeG7 = prepared.routeG7]() { runRoute1Launcher(state, handles, request, routeG7); });
}

}  // namespace

Status startSimulation(ServiceState& state, SimulationParams params) {
  StopSignalPtr stop;
  PreparedRun prepared;
  double currentMultiplier;
  int64_t adjustedWaitDuration = 0;
  {
    MutexLock sim(state.simMutex);
    if (state.simulationStopChan) return Error("模拟已经在运行中");
    stop = std::make_shared<StopSignal>();
    state.simulationStopChan = stop;
    auto run = prepareRun(state, params);
    if (!run.ok()) return abandonStart(state, stop, run.error());
    prepared = std::move(run).value();
    const Instant now = wallClockNow();
    currentMultiplier = state.readSpeedMultiplier();
    if (now < prepared.startInstant) {
      const int64_t waitDuration = nanosecondsBetween(prepared.startInstant, now);
      adjustedWaitDuration = scaleDuration(waitDuration, currentMultiplier);
      state.log.logf("等待 {} 后开始模拟", durationText(adjustedWaitDuration));
    } else {
      state.log.log("开始时间已过去，立即开始模拟");
    }
  }
  // simMutex is free during the wait: a stop ends the pending start, and a
  // second start is refused because the stop signal is set.
  if (adjustedWaitDuration > 0 && stop->waitFor(std::chrono::nanoseconds(adjustedWaitDuration))) return {};

  MutexLock sim(state.simMutex);
  if (state.simulationStopChan != stop) return {};  // stopped as the wait ended
  const int64_t totalDuration = nanosecondsBetween(prepared.endInstant, prepared.startInstant);
  const int64_t adjustedTotalDuration = scaleDuration(totalDuration, currentMultiplier);
  if (adjustedTotalDuration <= 0) {
    state.log.log("结束时间早于或等于开始时间，停止模拟");
    closeSimulation(state);
    return {};
  }
  startEndOfRunTimer(state, stop, adjustedTotalDuration);
  auto toStart = grantRoute2(state, params.TruckCount);
  if (!toStart.ok()) return abandonStart(state, stop, toStart.error());
  const RunHandles handles{stop, std::make_shared<StopSignal>(), prepared.mqttClient};
  launchRun(state, params, prepared, handles, toStart.value());
  return {};
}

void stopSimulation(ServiceState& state) {
  MutexLock sim(state.simMutex);
  if (!state.simulationStopChan) {
    state.log.log("模拟未在运行中");
    return;
  }
  closeSimulation(state);
}

void stopSimulationOf(ServiceState& state, const StopSignalPtr& stop) {
  MutexLock sim(state.simMutex);
  if (!state.simulationStopChan || state.simulationStopChan != stop) {
    state.log.log("模拟未在运行中");
    return;
  }
  closeSimulation(state);
}

}  // namespace uvivi
