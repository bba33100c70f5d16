// The one place that starts the concurrent work of the service on its event
// loop and counts it: truck tasks (simulationWaitGroup, which a stop waits
// for), run tasks (launchers, the end-of-run timer: runTasks) and publish
// tasks of events and alarms (publishTasks). A task is counted from the
// moment it is started, so that a stop that waits for the trucks sees one
// started just before it. Loop only.
#pragma once

#include <chrono>

#include "core/service/common/event_loop.h"
#include "core/service/state/service_state.h"

namespace uvivi {

enum class TaskKind { kTruck, kRun, kPublish };

void startTask(ServiceState& state, TaskKind kind, Task<void> body);

// A plain pause on the loop that nothing interrupts.
Task<void> sleepFor(std::chrono::nanoseconds d);

// A pause of `base` divided by the speed multiplier, unless `stop` fires
// first; true when it has fired (at once when it already had). When the
// multiplier changes meanwhile the pause goes on at the new speed: the
// fraction of it already slept counts, the rest is divided by the new
// multiplier. `waiter` is the caller's, reused from pause to pause. Loop only.
Task<bool> sleepAtSpeed(ServiceState& state, StopSignal& stop, Waiter& waiter, std::chrono::nanoseconds base);

}  // namespace uvivi
