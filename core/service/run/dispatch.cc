#include "core/service/run/dispatch.h"

#include <algorithm>

#include "core/service/text/durations.h"
#include "core/service/run/service_state.h"
#include "core/service/state/speed.h"
#include "core/service/record/truck.h"
#include "core/service/truck/truck_run.h"

namespace uvivi {
namespace {

// The batch size granted for one raise; 0 when a fleet limit refuses it.
Task<int64_t> grantRoute1Batch(ServiceState& state, const RunHandles& run, int64_t truckCount) {
  auto sim = co_await state.simMutex.lock();
  if (run.stop->fired()) co_return 0;  // the run was stopped while this raise came in
  static constexpr FleetLimitTexts kTexts{"无法发车G7干线(氢车)，已达最大车辆总数限制",
                                          "限制G7干线发车数量为 {} 辆车，因达到最大并发限制",
                                          "无法发车G7干线(氢车)，已达最大并发限制"};
  auto toStartRoute1 = trucksWithinFleetLimits(state, truckCount, kTexts);
  if (!toStartRoute1.ok()) co_return 0;
  MutexLock lock(state.grantedMutex);
  state.trucksGranted[0] += toStartRoute1.value();
  co_return toStartRoute1.value();
}

// The faults' stream of a truck, derived from the truck's seed.
constexpr uint64_t kFaultStream = 0x5ce7a510;

}  // namespace

std::shared_ptr<const TruckContext> truckContextOf(ServiceState& state, std::shared_ptr<TruckConnector> connector) {
  const Settings& settings = state.settings;
  return std::make_shared<const TruckContext>(TruckContext{
      TelemetryContext{state.log, settings.logRecords, state.timings, state.speed, &state.metrics},
      EventContext{state.log, state.timings, state.templates, state.publishTasks,
                   settings.scalePreparation ? &state.speed : nullptr, &state.metrics, settings.logRecords},
      settings.topics, state.stock,
      state.fleet, state.numbering, state.truckSlots, state.route1Raise, state.truckTasks, std::move(connector)});
}

Result<int64_t> trucksWithinFleetLimits(ServiceState& state, int64_t requested, const FleetLimitTexts& texts) {
  int64_t remaining;
  {
    MutexLock lock(state.grantedMutex);
    remaining = state.settings.maxTotalTrucks - (state.trucksGranted[0] + state.trucksGranted[1]);
  }
  int64_t allowed = std::min(requested, remaining);
  if (allowed <= 0) {
    state.log.log(texts.totalReached);
    return Error(texts.totalReached);
  }
  const int64_t availableSlots = state.settings.maxConcurrentTrucks - state.truckSlots.inUse();
  if (allowed > availableSlots) {
    allowed = availableSlots;
    state.log.logf(fmt::runtime(texts.limitedTo), allowed);
  }
  if (allowed <= 0) {
    state.log.log(texts.slotsReached);
    return Error(texts.slotsReached);
  }
  return allowed;
}

Task<void> startRoute(ServiceState& state, RunHandles run, LaunchOrder order) {
  Waiter interval(state.loop.executor());
  for (int64_t i = 0; i < order.truckCount; ++i) {
    if (run.stop->fired()) co_return;
    const int64_t truckID = state.numbering.nextTruckId();
    auto truck = newTruck(truckID, order.route, run.mqttClient, order.loadWeight, order.routeName,
                          order.coalPickupOrder, "");
    // A seeded process gives every truck the same stream whatever the order
    // in which trucks come and draw.
    const uint64_t truckSeed = state.settings.seed ? streamSeed(*state.settings.seed, static_cast<uint64_t>(truckID))
                                                   : state.random.bits();
    truck->random.seed(truckSeed);
    if (run.scenario) {
      // A stream of their own, from the truck's seed: the faults change
      // none of the truck's other draws.
      truck->faults = std::make_unique<DeviceFaults>(run.scenario, streamSeed(truckSeed, kFaultStream),
                                                     &state.metrics, truck->view, wallClockNow(),
                                                     state.timings.positionPause);
    }
    truck->DriverName = std::string(driverNames[static_cast<size_t>(truck->random.intn(driverNames.size()))]);
    // Testing the stop signal and counting the task are one step on the
    // loop, so a stop that waits for the trucks sees this one.
    if (run.stop->fired()) co_return;
    state.metrics.trucksStarted[routeIndex(order.routeName)].fetch_add(1, std::memory_order_relaxed);
    startTruckTask(run.trucks, std::move(truck), TruckRunSignals{run.stop, run.route1LauncherEnded},
                   order.mainOrderNumber, order.coalPickupOrder);
    if (i >= order.truckCount - 1) co_return;
    const auto unit = static_cast<double>(state.timings.frequencyUnit.count());
    const int64_t baseInterval = saturatingNanoseconds(order.frequency * unit);
    const auto pause = std::chrono::nanoseconds(baseInterval);
    const bool stopped = co_await sleepAtSpeed(state.speed, *run.stop, interval, pause);
    if (stopped) co_return;
  }
}

Task<void> runRoute1Launcher(ServiceState& state, RunHandles run, Route1Request request,
                             std::shared_ptr<const RouteList> route1) {
  while (true) {
    const bool raised = co_await state.route1Raise.receive(*run.stop);
    if (!raised) break;
    state.log.log("检测到 route2 路线有车第二次到达目标点，开始发车G7干线路线(氢车)");
    const int64_t toStartRoute1 = co_await grantRoute1Batch(state, run, request.TruckCount);
    if (toStartRoute1 <= 0) break;
    state.log.logf("开始G7干线路线(氢车)，共发车 {} 辆车，每 {:.2f} 分钟发一辆车", toStartRoute1, request.Frequency);
    // A named order: GCC 12 mishandles temporaries of class type in a
    // co_await expression (destroyed twice), so none is built there.
    LaunchOrder batch{route1, request.LoadWeight, toStartRoute1, "route1", request.Frequency,
                      request.MainOrderNumber, request.CoalPickupOrder};
    co_await startRoute(state, run, std::move(batch));
  }
  run.route1LauncherEnded->fire();
}

}  // namespace uvivi
