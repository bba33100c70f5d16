// What a truck task uses besides its own record: the parts of the service it
// reads and writes, each by reference. The run builds one context and every
// truck of the run shares it; the parts it refers to outlive every run.
#pragma once

#include <memory>
#include <string>

#include "core/service/truth/truth_line.h"
#include "core/service/logging/logger.h"
#include "core/service/loop/task_group.h"
#include "core/service/events/event_context.h"
#include "core/service/truck/truck_connector.h"
#include "core/service/state/fleet_stock.h"
#include "core/service/state/fleet_view.h"
#include "core/service/state/loop_figures.h"
#include "core/service/state/numbering.h"
#include "core/service/state/settings.h"
#include "core/service/state/speed.h"
#include "core/service/state/topics.h"
#include "core/service/state/truck_slots.h"

namespace uvivi {

// How a truck publishes its telemetry records.
struct TelemetryContext {
  Logger& log;
  const bool& logRecords;  // the line of every published record
  const Timings& timings;
  SpeedControl& speed;     // divides the pause after every position
  Metrics* metrics = nullptr;  // counts the alarms a truck sends after an offline spell
  size_t loop = 0;             // the trucks' loop, by its index in `speed`
  LoopFigures* loopFigures = nullptr;  // its figures, with several loops
  const RunTruth* truth = nullptr;     // where the run's truth goes; none without one
};

// Where the trucks of a run report their arrivals at the end of their
// route; the dispatch decides what an arrival launches. Loop only.
class ArrivalListener {
 public:
  virtual ~ArrivalListener() = default;
  // A truck of the fleet at `fleet` reached the end of its route for the
  // `count`-th time, its run still going.
  virtual void arrived(size_t fleet, int64_t count) = 0;
};

struct TruckContext {
  TelemetryContext telemetry;
  EventContext events;
  const TopicTexts& topics;  // of the settings: each truck fills in its placeholders
  FleetStock& stock;
  FleetView& fleet;          // lists the truck while its task runs
  TruckNumbering& numbering; // its waybill and VIN
  TruckSlots& truckSlots;
  TaskGroup& truckTasks;     // counts the truck tasks
  // A connection of its own for every truck; none when the run's client is
  // shared (the truck record holds it from the start).
  std::shared_ptr<TruckConnector> connector;
  std::shared_ptr<ArrivalListener> arrivals;  // none: arrivals launch nothing
};

}  // namespace uvivi
