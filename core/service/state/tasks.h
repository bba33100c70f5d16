// A plain pause of the run's tasks on the event loop (the pauses that the
// multiplier divides are in speed.h). Loop only.
#pragma once

#include <chrono>

#include "core/service/common/event_loop.h"

namespace uvivi {

// A plain pause on the loop that nothing interrupts.
Task<void> sleepFor(std::chrono::nanoseconds d);

}  // namespace uvivi
