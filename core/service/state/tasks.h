// The pauses of the run's tasks on the event loop. The tasks themselves are
// started and counted by the state's task groups (truckTasks, runTasks,
// publishTasks). Loop only.
#pragma once

#include <chrono>

#include "core/service/common/event_loop.h"
#include "core/service/state/service_state.h"

namespace uvivi {

// A plain pause on the loop that nothing interrupts.
Task<void> sleepFor(std::chrono::nanoseconds d);

// A pause of `base` divided by the speed multiplier, unless `stop` fires
// first; true when it has fired (at once when it already had). When the
// multiplier changes meanwhile the pause goes on at the new speed: the
// fraction of it already slept counts, the rest is divided by the new
// multiplier. `waiter` is the caller's, reused from pause to pause. Loop only.
Task<bool> sleepAtSpeed(ServiceState& state, StopSignal& stop, Waiter& waiter, std::chrono::nanoseconds base);

}  // namespace uvivi
