#include "core/service/truck/truck_run.h"

#include "core/service/events/alarms.h"
#include "core/service/events/business_events.h"
#include "core/service/events/event_publication.h"
#include "core/service/text/placeholders.h"
#include "core/service/truck/driving.h"

namespace uvivi {
namespace {

void enterActive(const TruckContext& ctx, const Truck& t) {
  if (ctx.stock.enterRoad(t.Fleet)) ctx.events.log.log("模拟开始，有车辆正在运行");
}

void leaveActive(const TruckContext& ctx, const Truck& t) {
  if (ctx.stock.leaveRoad(t.Fleet)) ctx.events.log.log("所有车辆已停止运行");
}

void completeIdentity(const TruckContext& ctx, Truck& t, const std::string& mainOrderNumber,
                      const std::string& coalPickupOrder) {
  t.OrderId = mainOrderNumber;
  Logger& log = ctx.events.log;
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 订单号: {}", t.Id, t.OrderId);
  t.CoalPickupOrder = coalPickupOrder;
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 提煤单: {}", t.Id, t.CoalPickupOrder);
  // A truck of several loops was numbered at its launch.
  if (t.Waybill.empty()) t.Waybill = ctx.numbering.nextWaybill();
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 生成运单: {}", t.Id, t.Waybill);
  if (t.Vin.empty()) t.Vin = ctx.numbering.nextVin();
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 生成 VIN: {}", t.Id, t.Vin);
  if (t.faults && t.faults->scenario().vehicle.distinctPlates) t.CarPlate = plateOfTruck(t.Id);
  t.view->setIdentity(t.Vin, t.Waybill, t.CarPlate, t.DriverName);
  for (size_t kind = 0; kind < topicKinds; ++kind) {
    t.Topics[kind] = fillPlaceholders(ctx.topics[kind], PlaceholderValues{t.Vin, t.Id, t.RouteName});
  }
}

// Every arrival at the end of the outbound leg is reported to the run's
// dispatch, which launches what it launches.
void countArrival(const TruckContext& ctx, Truck& t, const TruckRunSignals& signals) {
  ++t.targetPointReachedCount;
  if (ctx.arrivals && !signals.stop->fired()) ctx.arrivals->arrived(t.Fleet, t.targetPointReachedCount);
}

Task<void> driveRoundTrips(const TruckContext& ctx, Truck& t, const TruckRunSignals& signals) {
  while (true) {
    if (signals.stop->fired()) {
      ctx.events.log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 模拟被停止", t.Id);
      co_return;
    }
    ctx.stock.loadAtPoint1(t.LoadWeight);
    const bool outbound = co_await runRouteSegment(ctx.telemetry, t, *signals.stop, *t.Route);
    if (!outbound) co_return;
    ctx.stock.unloadAtPoint2(t.LoadWeight);
    ctx.stock.loadAtPoint2(t.LoadWeight);
    countArrival(ctx, t, signals);
    if (!co_await dwellAtEnd(ctx.telemetry, t, *signals.stop, /*inbound=*/false)) co_return;
    const bool inbound = co_await runRouteSegment(ctx.telemetry, t, *signals.stop, RouteLeg(*t.Route, /*reversed=*/true));
    if (!inbound) co_return;
    ctx.stock.unloadAtPoint1(t.LoadWeight);
    if (!co_await dwellAtEnd(ctx.telemetry, t, *signals.stop, /*inbound=*/true)) co_return;
  }
}

// The truck task's steps up to its exit steps.
Task<void> runUntilStopped(const TruckContext& ctx, Truck& t, const TruckRunSignals& signals,
                           const std::string& mainOrderNumber, const std::string& coalPickupOrder, bool& active) {
  co_await ctx.truckSlots.acquire();
  active = true;
  enterActive(ctx, t);
  completeIdentity(ctx, t, mainOrderNumber, coalPickupOrder);
  if (t.faults && ctx.telemetry.truth) {
    // What an offline spell loses goes into the truth as it goes.
    t.faults->onDropped([truth = ctx.telemetry.truth, &t](const OutMessage& m) {
      noteMessageLine(truth, t, m, "dropped_offline");
    });
  }
  if (ctx.connector) {
    t.Client = co_await ctx.connector->connect(t, signals.stop);
    // A truck refused a connection, or that the stop found still waiting
    // for its one, has nothing to publish on: it ends here.
    if (!t.Client || signals.stop->fired()) co_return;
  }

  Logger& log = ctx.events.log;
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 开始发送所有事件", t.Id);
  t.view->setPhase(TruckPhase::kBusinessEvents);
  co_await sendAllEvents(ctx.events, t);
  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 即将发送50条异常状态事件", t.Id);
  t.view->setPhase(TruckPhase::kAlarms);
  co_await sendAbnormalEvents(ctx.events, t);

  log.logf(LogLevel::kInfo, logFieldsOf(t), "卡车 {} 等待10秒后开始执行行驶模拟", t.Id);
  t.view->setPhase(TruckPhase::kPreDriveWait);
  const bool stopped = co_await signals.stop->sleepFor(ctx.events.preparationPause(ctx.events.timings.preDriveWait));
  if (!stopped) {
    if (t.faults) co_await passSimulatedTime(log, ctx.telemetry.metrics, ctx.telemetry.logRecords, t, ctx.events.timings.preDriveWait, ctx.telemetry.truth);
    t.view->setPhase(TruckPhase::kDriving);
    co_await driveRoundTrips(ctx, t, signals);
  }
}

}  // namespace

Task<void> runSimulation(std::shared_ptr<const TruckContext> context, std::unique_ptr<Truck> t,
                         TruckRunSignals signals, std::string mainOrderNumber, std::string coalPickupOrder) {
  const TruckContext& ctx = *context;
  ctx.fleet.add(t->view);
  bool active = false;  // holds a slot and counts as on the road
  // Exit steps, in this order, on every way out, an exception too; the
  // task counts as ended (truckTasks) once its frame, the truck and its
  // client reference with it, is gone.
  const auto exitSteps = [&] {
    if (active) {
      leaveActive(ctx, *t);
      ctx.truckSlots.release();
    }
    ctx.fleet.remove(t->Id);
  };
  try {
    co_await runUntilStopped(ctx, *t, signals, mainOrderNumber, coalPickupOrder, active);
    noteLostWithTruck(ctx.telemetry.truth, *t);
  } catch (...) {
    exitSteps();
    throw;
  }
  exitSteps();
}

void startTruckTask(std::shared_ptr<const TruckContext> context, std::unique_ptr<Truck> t, TruckRunSignals signals,
                    std::string mainOrderNumber, std::string coalPickupOrder) {
  TaskGroup& truckTasks = context->truckTasks;
  truckTasks.spawn(runSimulation(std::move(context), std::move(t), std::move(signals), std::move(mainOrderNumber),
                          std::move(coalPickupOrder)));
}

}  // namespace uvivi
