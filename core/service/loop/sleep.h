// A plain pause on the event loop that nothing interrupts (a pause that a
// stop signal ends is StopSignal::sleepFor; one that the speed multiplier
// divides is sleepAtSpeed in the state's speed.h). Loop only.
#pragma once

#include <chrono>

#include "core/service/loop/event_loop.h"

namespace uvivi {

// A plain pause on the loop that nothing interrupts.
Task<void> sleepFor(std::chrono::nanoseconds d);

}  // namespace uvivi
