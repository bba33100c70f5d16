// What a run is made of: the parts of the service that its controller,
// launchers, broker connections and trucks use. The service owns them and
// builds them once; a run controller is built from this set of references
// (as a database implementation is built from its options and environment)
// and hands each function below it only what that function uses. It is a
// set of references, cheap to copy: a coroutine takes it by value, so that
// it never refers to a caller's temporary set.
#pragma once

#include "core/service/broker/tls_context.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/logging/logger.h"
#include "core/service/common/random.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/task_counter.h"
#include "core/service/state/fleet_stock.h"
#include "core/service/state/fleet_view.h"
#include "core/service/state/metrics.h"
#include "core/service/state/numbering.h"
#include "core/service/state/settings.h"
#include "core/service/state/speed.h"
#include "core/service/state/truck_slots.h"

namespace uvivi {

struct RunParts {
  // The loop that carries every truck, launcher, timer and publish task.
  EventLoop& loop;
  // Constant once the service serves.
  const Settings& settings;
  const Timings& timings;
  const EventTemplates& templates;
  const BrokerTlsContexts& tls;  // none for plain TCP
  // Synchronised by themselves.
  Logger& log;
  RandomSource& random;
  TaskCounter& brokerClients;  // broker clients not yet torn down
  TruckNumbering& numbering;
  FleetStock& stock;
  Metrics& metrics;
  FleetView& fleet;
  SpeedControl& speed;
  TruckSlots& truckSlots;  // taken by the trucks of every loop
};

}  // namespace uvivi
