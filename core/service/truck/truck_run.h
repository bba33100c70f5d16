// The truck task: the life of one simulated truck within a run, a coroutine
// on the event loop. It takes a truck slot (waiting while all are taken, not
// watching the stop signal),
// counts itself active, completes its identity, publishes its business
// events and 50 alarms, waits 10 s (watching the stop signal) and then drives
// round trips, out along its route and back along the reversed route, moving
// its load between the two coal stocks, until the stop signal fires. On every
// way out it leaves the active count, frees its slot and ends, which marks it
// done on truckTasks, in that order.
#pragma once

#include <memory>
#include <string>

#include "core/service/loop/event_loop.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/record/truck.h"
#include "core/service/truck/truck_context.h"

namespace uvivi {

struct TruckRunSignals {
  StopSignalPtr stop;  // the run's stop signal
};

// The whole body of a truck task.
Task<void> runSimulation(std::shared_ptr<const TruckContext> context, std::unique_ptr<Truck> t,
                         TruckRunSignals signals, std::string mainOrderNumber, std::string coalPickupOrder);

// Starts the truck task on the loop, counted on truckTasks.
void startTruckTask(std::shared_ptr<const TruckContext> context, std::unique_ptr<Truck> t, TruckRunSignals signals,
                    std::string mainOrderNumber, std::string coalPickupOrder);

}  // namespace uvivi
