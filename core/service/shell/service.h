// The composition root: every part of the service, made once by the
// process entry (tests make their own), and the run controller built from
// the parts a run uses. Each part is handed on only to what uses it: the
// run controller its RunParts, the control endpoints the controller's
// ControlApi, the views their read-only Views.
//
// Members are grouped by how they are synchronised: constant after start-up
// (settings, timings, template sets, TLS contexts), synchronised by
// themselves (atomics, counters, logger, random source, truck slots), owned
// by the event loop (the run controller's run lock and what it guards).
// The run lock is the outermost lock; while any of the small locks is held
// no other lock is taken, and none is held across a wait.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/service/broker/tls_context.h"
#include "core/service/common/random.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/logging/logger.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/task_counter.h"
#include "core/service/run/run_controller.h"
#include "core/service/run/run_parts.h"
#include "core/service/state/fleet_stock.h"
#include "core/service/state/fleet_view.h"
#include "core/service/state/loop_figures.h"
#include "core/service/state/metrics.h"
#include "core/service/state/numbering.h"
#include "core/service/state/settings.h"
#include "core/service/state/speed.h"
#include "core/service/state/truck_slots.h"

namespace uvivi {

class Service {
 public:
  // Logs to standard error.
  explicit Service(Timings t = Timings{}) : timings(t) {}
  // Logs to `sink`, which must outlive the service.
  explicit Service(LogSink& sink, Timings t = Timings{}) : timings(t), log(sink) {}
  // Ends the loops first, the trucks' own before the run's: the work still
  // on them refers to everything below.
  ~Service() {
    for (auto& more : moreLoops) more->shutdown();
    loop.shutdown();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- The event loop that carries every truck, launcher, timer and publish
  // task. First, so that everything else can be bound to it.
  EventLoop loop;

  // --- Constant after start-up.
  Settings settings;
  Timings timings;
  EventTemplates templates;
  BrokerTlsContexts tls;  // made from settings.tls for every broker address; none for plain TCP

  // --- Synchronised by themselves.
  Logger log;
  RandomSource random;
  TaskCounter brokerClients{loop.executor()};  // broker clients not yet torn down
  TruckNumbering numbering;
  FleetStock stock;
  Metrics metrics;
  FleetView fleet;
  SpeedControl speed{loop.executor()};
  // Set once the process has been asked to end (SIGTERM, SIGINT): the
  // health check then says so.
  std::atomic<bool> shuttingDown{false};
  TruckSlots truckSlots{settings.maxConcurrentTrucks};  // taken by the trucks of every loop

  // The parts a run is made of.
  RunParts runParts() {
    return RunParts{loop,  settings, timings, templates, tls,   log,  random,
                    brokerClients, numbering, stock, metrics, fleet, speed, truckSlots};
  }

  // --- The life of the runs: the run lock, the stop signal, the grants and
  // the run's tasks. Last but the trucks' other loops, so that it is built
  // from everything above.
  RunController run{runParts()};

  // Once, before the service serves: the trucks' loops beside `loop`, as
  // many as settings.loops asks for less one, each on a thread of its own
  // and without a helper thread.
  void startLoops() {
    while (static_cast<int64_t>(1 + moreLoops.size()) < settings.loops) {
      moreLoops.push_back(std::make_unique<EventLoop>(nullptr, /*helper=*/false));
      run.addLoop(*moreLoops.back());
    }
    // With several loops, the figures of each (one loop: none, as ever).
    for (size_t i = loopFigures.size(); settings.loops > 1 && i < run.loops(); ++i) {
      run.watchLoop(i, *loopFigures.emplace_back(std::make_unique<LoopFigures>()));
    }
  }
  std::vector<std::unique_ptr<EventLoop>> moreLoops;
  std::vector<std::unique_ptr<LoopFigures>> loopFigures;  // by loop; empty with one
};

}  // namespace uvivi
