// Shortened timings for tests that run whole trucks.
#pragma once

#include <chrono>

#include "core/service/state/settings.h"

namespace uvivi {

inline Timings fastTimings() {
  using namespace std::chrono;
  Timings t;
  t.preDriveWait = milliseconds(200);
  t.eventPause = milliseconds(50);
  t.eventPublishDelay = milliseconds(20);
  t.eventPublishDelayStep = milliseconds(10);
  t.alarmPause = milliseconds(5);
  t.positionPause = milliseconds(5);
  t.frequencyUnit = milliseconds(100);
  t.connectTimeout = seconds(5);
  return t;
}

}  // namespace uvivi
