// What a truck's business events and alarms use: the log, the pauses, the
// template sets and the task group of the publish tasks; the topics are the
// truck's own. Every member refers to a part that outlives the run's publish
// tasks; a publish task keeps its own copy of the context.
#pragma once

#include <string>

#include "core/service/logging/logger.h"
#include "core/service/loop/task_group.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/state/settings.h"

namespace uvivi {

struct EventContext {
  Logger& log;
  const Timings& timings;
  const EventTemplates& templates;
  TaskGroup& publishTasks;
};

}  // namespace uvivi
