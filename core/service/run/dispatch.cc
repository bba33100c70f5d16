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
Task<int64_t> grantBatch(ServiceState& state, const RunHandles& run, int64_t truckCount, const FleetTexts& texts) {
  auto sim = co_await state.simMutex.lock();
  if (run.stop->fired()) co_return 0;  // the run was stopped while this raise came in
  auto toStart = trucksWithinFleetLimits(state, truckCount, texts);
  if (!toStart.ok()) co_return 0;
  MutexLock lock(state.grantedMutex);
  state.trucksGranted += toStart.value();
  co_return toStart.value();
}

// The faults' stream of a truck, derived from the truck's seed.
constexpr uint64_t kFaultStream = 0x5ce7a510;

Task<void> raiseLaunch(std::shared_ptr<StartSignal> raise, StopSignalPtr stop, StopSignalPtr ended) {
  std::vector<StopSignal*> watch{stop.get(), ended.get()};  // named: see runArrivalLauncher
  co_await raise->raise(std::move(watch));
}

}  // namespace

ArrivalLaunches::ArrivalLaunches(Executor executor, const FleetList& fleets, const std::vector<int64_t>& counts,
                                 TaskGroup& raiseTasks, StopSignalPtr stop)
    : raiseTasks_(raiseTasks), stop_(std::move(stop)) {
  for (size_t i = 0; i < fleets.size(); ++i) {
    if (!fleets[i].afterArrival || i >= counts.size() || counts[i] <= 0) continue;
    rules_.push_back(Rule{i, fleets[i].afterArrival->source, fleets[i].afterArrival->arrival,
                          std::make_shared<StartSignal>(executor), std::make_shared<StopSignal>(executor)});
  }
}

void ArrivalLaunches::arrived(size_t fleet, int64_t count) {
  for (const Rule& r : rules_) {
    if (r.source == fleet && r.arrival == count) raiseTasks_.spawn(raiseLaunch(r.raise, stop_, r.launcherEnded));
  }
}

const ArrivalLaunches::Rule* ArrivalLaunches::rule(size_t fleet) const {
  for (const Rule& r : rules_) {
    if (r.fleet == fleet) return &r;
  }
  return nullptr;
}

std::shared_ptr<const TruckContext> truckContextOf(ServiceState& state, std::shared_ptr<TruckConnector> connector,
                                                   std::shared_ptr<ArrivalListener> arrivals) {
  const Settings& settings = state.settings;
  return std::make_shared<const TruckContext>(TruckContext{
      TelemetryContext{state.log, settings.logRecords, state.timings, state.speed, &state.metrics},
      EventContext{state.log, state.timings, state.templates, state.publishTasks,
                   settings.scalePreparation ? &state.speed : nullptr, &state.metrics, settings.logRecords},
      settings.topics, state.stock, state.fleet, state.numbering, state.truckSlots, state.truckTasks,
      std::move(connector), std::move(arrivals)});
}

Result<int64_t> trucksWithinFleetLimits(ServiceState& state, int64_t requested, const FleetTexts& texts) {
  int64_t remaining;
  {
    MutexLock lock(state.grantedMutex);
    remaining = state.settings.maxTotalTrucks - state.trucksGranted;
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
  const FleetSpec& fleet = state.settings.fleets.at(order.fleet);
  Waiter interval(state.loop.executor());
  for (int64_t i = 0; i < order.truckCount; ++i) {
    if (run.stop->fired()) co_return;
    const int64_t truckId = state.numbering.nextTruckId();
    auto truck = newTruck(truckId, order.route, run.mqttClient, order.loadWeight, fleet.name, order.coalPickupOrder,
                          "", order.fleet);
    truck->VehicleType = fleet.vehicleType;
    // A seeded process gives every truck the same stream whatever the order
    // in which trucks come and draw.
    const uint64_t truckSeed = state.settings.seed ? streamSeed(*state.settings.seed, static_cast<uint64_t>(truckId))
                                                   : state.random.bits();
    truck->random.seed(truckSeed);
    if (run.scenario) {
      // A stream of their own, from the truck's seed: the faults change
      // none of the truck's other draws.
      truck->faults = std::make_unique<DeviceFaults>(run.scenario, streamSeed(truckSeed, kFaultStream),
                                                     &state.metrics, truck->view, wallClockNow(),
                                                     state.timings.positionPause);
    }
    truck->DriverName = std::string(driverNames[static_cast<size_t>(truck->random.below(driverNames.size()))]);
    // Testing the stop signal and counting the task are one step on the
    // loop, so a stop that waits for the trucks sees this one.
    if (run.stop->fired()) co_return;
    state.metrics.trucksStarted[order.fleet].fetch_add(1, std::memory_order_relaxed);
    startTruckTask(run.trucks, std::move(truck), TruckRunSignals{run.stop}, order.mainOrderNumber,
                   order.coalPickupOrder);
    if (i >= order.truckCount - 1) co_return;
    const auto unit = static_cast<double>(state.timings.frequencyUnit.count());
    const int64_t baseInterval = saturatingNanoseconds(order.frequency * unit);
    const auto pause = std::chrono::nanoseconds(baseInterval);
    const bool stopped = co_await sleepAtSpeed(state.speed, *run.stop, interval, pause);
    if (stopped) co_return;
  }
}

Task<void> runArrivalLauncher(ServiceState& state, RunHandles run, LaunchOrder order, ArrivalLaunches::Rule rule) {
  const FleetTexts& texts = state.settings.fleets.at(order.fleet).texts;
  while (true) {
    const bool raised = co_await rule.raise->receive(*run.stop);
    if (!raised) break;
    state.log.log(texts.arrivalLaunch);
    const int64_t toStart = co_await grantBatch(state, run, order.truckCount, texts);
    if (toStart <= 0) break;
    state.log.logf(fmt::runtime(texts.launching), toStart, order.frequency);
    // A named order: GCC 12 mishandles temporaries of class type in a
    // co_await expression (destroyed twice), so none is built there.
    LaunchOrder batch = order;
    batch.truckCount = toStart;
    co_await startRoute(state, run, std::move(batch));
  }
  rule.launcherEnded->fire();
}

}  // namespace uvivi
