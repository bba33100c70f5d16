#include "core/service/run/dispatch.h"

#include <algorithm>
#include <cassert>

#include "core/service/text/durations.h"
#include "core/service/state/speed.h"
#include "core/service/record/truck.h"
#include "core/service/truck/truck_run.h"

namespace uvivi {
namespace {

// The faults' stream of a truck, derived from the truck's seed.
constexpr uint64_t kFaultStream = 0x5ce7a510;
constexpr uint64_t kDynamicsStream = 0xd7a31c5;

Task<void> raiseLaunch(std::shared_ptr<StartSignal> raise, StopSignalPtr stop, StopSignalPtr ended) {
  std::vector<StopSignal*> watch{stop.get(), ended.get()};  // named: see runArrivalLauncher
  co_await raise->raise(std::move(watch));
}

}  // namespace

Result<int64_t> FleetGrants::grant([[maybe_unused]] const AsyncMutex::Lock& held, int64_t requested, const FleetTexts& texts) {
  assert(held.holds(runLock_));
  // Only a holder of the run lock grants: what is read here is still so
  // when the grant is added below.
  int64_t allowed = std::min(requested, settings_.maxTotalTrucks - granted());
  if (allowed <= 0) {
    log_.log(LogLevel::kWarn, texts.totalReached);
    return Error(texts.totalReached);
  }
  const int64_t availableSlots = settings_.maxConcurrentTrucks - slots_.inUse();
  if (allowed > availableSlots) {
    allowed = availableSlots;
    if (log_.enabled(LogLevel::kWarn)) log_.log(LogLevel::kWarn, fmt::format(fmt::runtime(texts.limitedTo), allowed));
  }
  if (allowed <= 0) {
    log_.log(LogLevel::kWarn, texts.slotsReached);
    return Error(texts.slotsReached);
  }
  MutexLock lock(mutex_);
  granted_ += allowed;
  return allowed;
}

Task<int64_t> FleetGrants::grantBatch(const StopSignal& stop, int64_t requested, const FleetTexts& texts) {
  auto held = co_await runLock_.lock();
  if (stop.fired()) co_return 0;  // the run was stopped while this raise came in
  auto toStart = grant(held, requested, texts);
  co_return toStart.ok() ? toStart.value() : 0;
}

void FleetGrants::clear([[maybe_unused]] const AsyncMutex::Lock& held) {
  assert(held.holds(runLock_));
  MutexLock lock(mutex_);
  granted_ = 0;
}

int64_t FleetGrants::granted() const {
  MutexLock lock(mutex_);
  return granted_;
}

ArrivalLaunches::ArrivalLaunches(Executor executor, const FleetList& fleets, const std::vector<int64_t>& counts,
                                 TaskGroup& raiseTasks, StopSignalPtr stop)
    : executor_(executor), raiseTasks_(raiseTasks), stop_(std::move(stop)) {
  for (size_t i = 0; i < fleets.size(); ++i) {
    if (!fleets[i].afterArrival || i >= counts.size() || counts[i] <= 0) continue;
    rules_.push_back(Rule{i, fleets[i].afterArrival->source, fleets[i].afterArrival->arrival,
                          std::make_shared<StartSignal>(executor), std::make_shared<StopSignal>(executor)});
  }
}

void ArrivalLaunches::arrived(size_t fleet, int64_t count) {
  if (executor_.running_in_this_thread()) {
    raise(fleet, count);
    return;
  }
  // From a truck of another loop: the raise is the run's loop's step. A run
  // stopped meanwhile raises nothing.
  asio::post(executor_, [self = shared_from_this(), fleet, count] {
    if (!self->stop_->fired()) self->raise(fleet, count);
  });
}

void ArrivalLaunches::raise(size_t fleet, int64_t count) {
  assertOnLoop(executor_);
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

std::shared_ptr<const TruckContext> truckContextOf(const RunParts& parts, TaskGroup& truckTasks,
                                                   TaskGroup& publishTasks, std::shared_ptr<TruckConnector> connector,
                                                   std::shared_ptr<ArrivalListener> arrivals, size_t loop,
                                                   LoopFigures* figures, const RunTruth* truth) {
  const Settings& settings = parts.settings;
  return std::make_shared<const TruckContext>(TruckContext{
      TelemetryContext{parts.log, settings.logRecords, parts.timings, parts.speed, &parts.metrics, loop, figures,
                       truth},
      EventContext{parts.log, parts.timings, parts.templates, publishTasks,
                   settings.scalePreparation ? &parts.speed : nullptr, &parts.metrics, settings.logRecords, truth},
      settings.topics, parts.stock, parts.fleet, parts.numbering, parts.truckSlots, truckTasks, std::move(connector),
      std::move(arrivals)});
}

Task<void> startRoute(RunParts parts, RunHandles run, LaunchOrder order) {
  assertOnLoop(parts.loop.executor());
  const FleetSpec& fleet = parts.settings.fleets.at(order.fleet);
  Waiter interval(parts.loop.executor());
  // The route's shape, once for the trucks it launches, when they have
  // dynamics.
  const DynamicsSettings* dynamics =
      run.scenario && run.scenario->vehicle.dynamics ? &*run.scenario->vehicle.dynamics : nullptr;
  const auto geometry =
      dynamics ? std::make_shared<const RouteGeometry>(*order.route, dynamics->lateralMps2) : nullptr;
  for (int64_t i = 0; i < order.truckCount; ++i) {
    if (run.stop->fired()) co_return;
    const int64_t truckId = parts.numbering.nextTruckId();
    const size_t loop = static_cast<size_t>((truckId - 1) % static_cast<int64_t>(1 + run.moreLoops.size()));
    const LoopHandles own = loop == 0 ? LoopHandles{run.stop, run.mqttClient, run.trucks} : run.moreLoops[loop - 1];
    auto truck = newTruck(truckId, order.route, own.mqttClient, order.loadWeight, fleet.name, order.coalPickupOrder,
                          "", order.fleet);
    if (!run.moreLoops.empty()) {
      // Numbered in launch order, as on one loop, whatever the order in
      // which the loops run their trucks.
      truck->Waybill = parts.numbering.nextWaybill();
      truck->Vin = parts.numbering.nextVin();
    }
    truck->VehicleType = fleet.vehicleType;
    // A seeded process gives every truck the same stream whatever the order
    // in which trucks come and draw.
    const uint64_t truckSeed = parts.settings.seed ? streamSeed(*parts.settings.seed, static_cast<uint64_t>(truckId))
                                                   : parts.random.bits();
    truck->random.seed(truckSeed);
    if (run.scenario) {
      // A stream of their own, from the truck's seed: the faults change
      // none of the truck's other draws.
      truck->faults = std::make_unique<DeviceFaults>(run.scenario, streamSeed(truckSeed, kFaultStream),
                                                     &parts.metrics, truck->view, wallClockNow(),
                                                     parts.timings.positionPause);
    }
    if (dynamics) {
      truck->dynamics = std::make_unique<VehicleDynamics>(*dynamics, streamSeed(truckSeed, kDynamicsStream),
                                                          fleet.vehicleType == "hydrogen", wallClockNow());
      truck->geometry = geometry;
    }
    truck->DriverName = std::string(driverNames[static_cast<size_t>(truck->random.below(driverNames.size()))]);
    // Testing the stop signal and counting the task are one step on the
    // loop, so a stop that waits for the trucks sees this one.
    if (run.stop->fired()) co_return;
    parts.metrics.trucksStarted[order.fleet].fetch_add(1, std::memory_order_relaxed);
    startTruckTask(own.trucks, std::move(truck), TruckRunSignals{own.stop}, order.mainOrderNumber,
                   order.coalPickupOrder);
    if (i >= order.truckCount - 1) co_return;
    const auto unit = static_cast<double>(parts.timings.frequencyUnit.count());
    const int64_t baseInterval = saturatingNanoseconds(order.frequency * unit);
    const auto pause = std::chrono::nanoseconds(baseInterval);
    const bool stopped = co_await sleepAtSpeed(parts.speed, *run.stop, interval, pause);
    if (stopped) co_return;
  }
}

Task<void> runArrivalLauncher(RunParts parts, FleetGrants& grants, RunHandles run, LaunchOrder order,
                              ArrivalLaunches::Rule rule) {
  const FleetTexts& texts = parts.settings.fleets.at(order.fleet).texts;
  while (true) {
    const bool raised = co_await rule.raise->receive(*run.stop);
    if (!raised) break;
    parts.log.log(texts.arrivalLaunch);
    const int64_t toStart = co_await grants.grantBatch(*run.stop, order.truckCount, texts);
    if (toStart <= 0) break;
    parts.log.logf(fmt::runtime(texts.launching), toStart, order.frequency);
    // A named order: GCC 12 mishandles temporaries of class type in a
    // co_await expression (destroyed twice), so none is built there.
    LaunchOrder batch = order;
    batch.truckCount = toStart;
    co_await startRoute(parts, run, std::move(batch));
  }
  rule.launcherEnded->fire();
}

}  // namespace uvivi
