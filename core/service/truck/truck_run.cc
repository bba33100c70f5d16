#include "core/service/truck/truck_run.h"

#include <vector>

#include "core/service/events/alarms.h"
#include "core/service/events/business_events.h"
#include "core/service/state/service_state.h"
#include "core/service/truck/driving.h"

namespace uvivi {
namespace {

void enterActive(ServiceState& state, const Truck& t) {
  state.metrics.trucksOnRoad[routeIndex(t.RouteName)].fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(state.activeTrucksMutex);
  const int64_t n = state.activeTrucks++;
  if (n == 0) {
    state.isRunning.store(true);
    state.log.log("模拟开始，有车辆正在运行");
  }
}

void leaveActive(ServiceState& state, const Truck& t) {
  state.metrics.trucksOnRoad[routeIndex(t.RouteName)].fetch_sub(1, std::memory_order_relaxed);
  MutexLock lock(state.activeTrucksMutex);
  const int64_t n = state.activeTrucks--;
  if (n == 1) {
    state.isRunning.store(false);
    state.log.log("所有车辆已停止运行");
  }
}

void completeIdentity(ServiceState& state, Truck& t, const std::string& mainOrderNumber,
                      const std::string& coalPickupOrder) {
  t.OrderID = mainOrderNumber;
  state.log.logf("卡车 {} 订单号: {}", t.ID, t.OrderID);
  t.CoalPickupOrder = coalPickupOrder;
  state.log.logf("卡车 {} 提煤单: {}", t.ID, t.CoalPickupOrder);
  t.Waybill = state.numbering.nextWaybill();
  state.log.logf("卡车 {} 生成运单: {}", t.ID, t.Waybill);
  t.VIN = state.numbering.nextVin();
  state.log.logf("卡车 {} 生成 VIN: {}", t.ID, t.VIN);
  t.view->setIdentity(t.VIN, t.Waybill, t.CarPlate, t.DriverName);
}

Task<void> raiseRoute1Start(ServiceState& state, StopSignalPtr stop, StopSignalPtr ended) {
  std::vector<StopSignal*> watch{stop.get()};
  if (ended) watch.push_back(ended.get());
  co_await state.route1Raise.raise(std::move(watch));
}

// A route-2 truck's second arrival at the end of its outbound leg raises the
// route-1 start signal once, from a short task of its own so that the truck
// drives on. The task ends when the launcher takes the raise, the run stops
// or the launcher has ended; it counts with the trucks, so the stop of the
// run waits for it.
void countArrival(ServiceState& state, Truck& t, const TruckRunSignals& signals) {
  if (t.RouteName != "route2") return;
  if (++t.targetPointReachedCount != 2) return;
  if (signals.stop->fired()) return;
  state.truckTasks.spawn(raiseRoute1Start(state, signals.stop, signals.route1LauncherEnded));
}

Task<void> driveRoundTrips(ServiceState& state, Truck& t, const TruckRunSignals& signals) {
  while (true) {
    if (signals.stop->fired()) {
      state.log.logf("卡车 {} 模拟被停止", t.ID);
      co_return;
    }
    {
      MutexLock lock(state.coalMutex);
      state.totalCoalAtPoint1 = state.totalCoalAtPoint1 - t.LoadWeight;
    }
    const bool outbound = co_await runRouteSegment(state, t, *signals.stop, *t.Route);
    if (!outbound) co_return;
    {
      MutexLock lock(state.coalMutex);
      state.totalCoalAtPoint2 = t.LoadWeight + state.totalCoalAtPoint2;
    }
    {
      MutexLock lock(state.coalMutex);
      state.totalCoalAtPoint2 = state.totalCoalAtPoint2 - t.LoadWeight;
    }
    countArrival(state, t, signals);
    const bool inbound = co_await runRouteSegment(state, t, *signals.stop, RouteLeg(*t.Route, /*reversed=*/true));
    if (!inbound) co_return;
    {
      MutexLock lock(state.coalMutex);
      state.totalCoalAtPoint1 = t.LoadWeight + state.totalCoalAtPoint1;
    }
  }
}

// The truck task's steps up to its exit steps.
Task<void> runUntilStopped(ServiceState& state, Truck& t, const TruckRunSignals& signals,
                           const std::string& mainOrderNumber, const std::string& coalPickupOrder, bool& active) {
  co_await state.truckSlots.acquire();
  active = true;
  enterActive(state, t);
  completeIdentity(state, t, mainOrderNumber, coalPickupOrder);

  state.log.logf("卡车 {} 开始发送所有事件", t.ID);
  t.view->setPhase(TruckPhase::kBusinessEvents);
  co_await sendAllEvents(state, t);
  state.log.logf("卡车 {} 即将发送50条异常状态事件", t.ID);
  t.view->setPhase(TruckPhase::kAlarms);
  co_await sendAbnormalEvents(state, t);

  state.log.logf("卡车 {} 等待10秒后开始执行行驶模拟", t.ID);
  t.view->setPhase(TruckPhase::kPreDriveWait);
  const bool stopped = co_await signals.stop->sleepFor(state.timings.preDriveWait);
  if (!stopped) {
    t.view->setPhase(TruckPhase::kDriving);
    co_await driveRoundTrips(state, t, signals);
  }
}

}  // namespace

Task<void> runSimulation(ServiceState& state, std::unique_ptr<Truck> t, TruckRunSignals signals,
                         std::string mainOrderNumber, std::string coalPickupOrder) {
  state.fleet.add(t->view);
  bool active = false;  // holds a slot and counts as on the road
  // Exit steps, in this order, on every way out, an exception too; the
  // task counts as ended (truckTasks) once its frame, the truck and its
  // client reference with it, is gone.
  const auto exitSteps = [&] {
    if (active) {
      leaveActive(state, *t);
      state.truckSlots.release();
    }
    state.fleet.remove(t->ID);
  };
  try {
    co_await runUntilStopped(state, *t, signals, mainOrderNumber, coalPickupOrder, active);
  } catch (...) {
    exitSteps();
    throw;
  }
  exitSteps();
}

void startTruckTask(ServiceState& state, std::unique_ptr<Truck> t, TruckRunSignals signals,
                    std::string mainOrderNumber, std::string coalPickupOrder) {
  state.truckTasks.spawn(runSimulation(state, std::move(t), std::move(signals), std::move(mainOrderNumber),
                          std::move(coalPickupOrder)));
}

}  // namespace uvivi
