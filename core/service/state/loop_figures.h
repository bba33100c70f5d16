// What the service shows of each event loop that carries trucks, when
// there is more than one: how late the trucks' pauses end against their
// deadlines, and the share of the last window its thread was busy. Written
// on the loop, read from any thread.
#pragma once

#include <atomic>

#include "core/service/state/metrics.h"

namespace uvivi {

struct LoopFigures {
  DurationHistogram lag;
  std::atomic<double> busyRatio{0};
};

}  // namespace uvivi
