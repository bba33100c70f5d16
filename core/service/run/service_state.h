// The parts of the service and the state of its run. One ServiceState is
// created by the process entry (tests build their own or only the parts
// they use) and handed to the run controller and the endpoints, which hand
// every subsystem below them only the parts it uses: the broker client its
// options and metrics, a truck its context; nothing else is process-wide.
//
// Members are grouped by how they are synchronised: constant after start-up
// (settings, timings, template sets), synchronised by themselves (atomics,
// counters, logger, random source), owned by the event loop (signals, slots,
// the run lock and what it guards: touched on the loop's thread only), or
// guarded by the named mutex (values that HTTP requests and tests read from
// other threads). simMutex is the outermost lock; while any of the small
// locks is held no other lock is taken, and none is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/service/broker/tls_context.h"
#include "core/service/loop/async_mutex.h"
#include "core/service/loop/event_loop.h"
#include "core/service/logging/logger.h"
#include "core/service/common/mutex.h"
#include "core/service/common/random.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/task_counter.h"
#include "core/service/loop/task_group.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/state/fleet_stock.h"
#include "core/service/state/fleet_view.h"
#include "core/service/state/metrics.h"
#include "core/service/state/numbering.h"
#include "core/service/state/settings.h"
#include "core/service/state/speed.h"
#include "core/service/state/truck_slots.h"

namespace uvivi {

class ServiceState {
 public:
  // Logs to standard error.
  explicit ServiceState(Timings t = Timings{}) : timings(t) {}
  // Logs to `sink`, which must outlive the state.
  explicit ServiceState(LogSink& sink, Timings t = Timings{}) : timings(t), log(sink) {}
  // Ends the loop first: the work still on it refers to everything below.
  ~ServiceState() { loop.shutdown(); }
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // --- The event loop that carries every truck, launcher, timer and publish
  // task. First, so that everything else can be bound to it.
  EventLoop loop;

  // --- Constant after start-up.
  Settings settings;
  Timings timings;
  EventTemplates templates;
  std::shared_ptr<const TlsContext> brokerTls;  // made from settings.tls; none for plain TCP
  std::vector<std::shared_ptr<const TlsContext>> credentialTls;  // per settings.credentials, with TLS

  // --- Synchronised by themselves.
  Logger log;
  RandomSource random;
  // The run's concurrent work, each kind counted apart: a stop waits for
  // the trucks, the end of a test for the rest.
  TaskGroup truckTasks{loop.executor(), log, "任务异常结束"};    // truck tasks launched and not yet ended
  TaskGroup runTasks{loop.executor(), log, "任务异常结束"};      // launchers and end-of-run timers
  TaskGroup publishTasks{loop.executor(), log, "任务异常结束"};  // event and alarm publish tasks
  TaskCounter brokerClients{loop.executor()};                    // broker clients not yet torn down
  TruckNumbering numbering;
  FleetStock stock;
  Metrics metrics;
  FleetView fleet;
  SpeedControl speed{loop.executor()};
  // Set once the process has been asked to end (SIGTERM, SIGINT): the
  // health check then says so.
  std::atomic<bool> shuttingDown{false};

  // --- Owned by the event loop.
  TruckSlots truckSlots{loop.executor(), settings.maxConcurrentTrucks};
  AsyncMutex simMutex{loop.executor()};  // outermost: serialises start, stop and close of a run
  StopSignalPtr stopSignal;              // under simMutex

  // --- Guarded by the named mutex.
  Mutex grantedMutex;
  // The trucks the run granted so far, all fleets together.
  int64_t trucksGranted GUARDED_BY(grantedMutex) = 0;
};

}  // namespace uvivi
