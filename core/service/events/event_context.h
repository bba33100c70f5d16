// What a truck's business events and alarms use: the log, the pauses, the
// template sets, the two topics and the task group of the publish tasks.
// Every member refers to a part that outlives the run's publish tasks; a
// publish task keeps its own copy of the context.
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
  const std::string& eventTopic;
  const std::string& alarmTopic;
  TaskGroup& publishTasks;
};

}  // namespace uvivi
