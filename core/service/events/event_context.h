// What a truck's business events and alarms use: the log, the pauses, the
// template sets and the task group of the publish tasks; the topics are the
// truck's own. Every member refers to a part that outlives the run's publish
// tasks; a publish task keeps its own copy of the context.
#pragma once

#include <chrono>
#include <string>

#include "core/service/truth/truth_line.h"
#include "core/service/logging/logger.h"
#include "core/service/loop/task_group.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/state/metrics.h"
#include "core/service/state/settings.h"
#include "core/service/state/speed.h"
#include "core/service/text/durations.h"

namespace uvivi {

struct EventContext {
  Logger& log;
  const Timings& timings;
  const EventTemplates& templates;
  TaskGroup& publishTasks;
  // When set, the fixed pauses before driving (between business events,
  // before an event's publication, between alarms, the wait before
  // driving) are divided by this multiplier, as it is when each begins.
  const SpeedControl* preparationSpeed = nullptr;
  Metrics* metrics = nullptr;  // counts the alarms by status when set
  // Under a scenario, records sent after an offline spell have their line
  // when set, as the others do.
  bool logRecords = false;
  const RunTruth* truth = nullptr;  // where the run's truth goes; none without one

  std::chrono::nanoseconds preparationPause(std::chrono::nanoseconds base) const {
    return preparationSpeed ? scaleDuration(base, preparationSpeed->multiplier()) : base;
  }
};

}  // namespace uvivi
