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

}  // namespace uvivi
