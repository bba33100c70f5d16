// Fleet dispatch: putting the trucks of a run on the road one after another.
//
// Every fleet has a launcher. A fleet launched at the start gets its trucks
// granted by the start and startRoute puts them on the road, a truck every
// `frequency` minutes. A fleet launched on arrivals waits on its start
// signal, which the arrivals of its source fleet's trucks raise
// (ArrivalLaunches: the rule is data of the fleet list, the trucks only
// report), and launches one batch per raise within the fleet limits. Both
// run as coroutines on the event loop and return when their trucks are
// launched or the run's stop signal has fired; their pauses between two
// trucks watch the stop signal. A launcher holds the run lock only while it
// grants a batch (FleetGrants), never across the launch pauses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/service/broker/publisher.h"
#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/loop/async_mutex.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/loop/start_signal.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/task_group.h"
#include "core/service/datafiles/route_files.h"
#include "core/service/state/fleets.h"
#include "core/service/run/run_parts.h"
#include "core/service/truck/truck_context.h"

namespace uvivi {

// The fleet limits of a run: at most maxTotalTrucks granted in the run (all
// fleets together), at most the free truck slots. Granting is a step under
// the run lock; the total granted may be read from any thread.
class FleetGrants {
 public:
  // `runLock` is the run's lock; the parts must outlive the grants.
  FleetGrants(AsyncMutex& runLock, const Settings& settings, const TruckSlots& slots, Logger& log)
      : runLock_(runLock), settings_(settings), slots_(slots), log_(log) {}

  // Grants what the limits allow of `requested` trucks; `held` is the
  // caller's hold of the run lock. A refusal is logged and returned as an
  // error with the same text (the fleet's own).
  Result<int64_t> grant(const AsyncMutex::Lock& held, int64_t requested, const FleetTexts& texts);
  // The grant of a batch launched on arrivals, taking the run lock for it:
  // 0 when a limit refuses it or the run of `stop` was stopped meanwhile.
  Task<int64_t> grantBatch(const StopSignal& stop, int64_t requested, const FleetTexts& texts);
  // The end of a run: nothing granted.
  void clear(const AsyncMutex::Lock& held);

  int64_t granted() const;

 private:
  AsyncMutex& runLock_;
  const Settings& settings_;
  const TruckSlots& slots_;
  Logger& log_;
  mutable Mutex mutex_;
  int64_t granted_ GUARDED_BY(mutex_) = 0;
};

// A loop of the run's trucks beside the run's own: its stop signal (fired
// with the run's), its broker client and what its trucks use.
struct LoopHandles {
  StopSignalPtr stop;
  PublisherPtr mqttClient;  // none when every truck has its own
  std::shared_ptr<const TruckContext> trucks;
};

// What a run's launchers and trucks share. Truck k drives on loop
// (k − 1) mod (1 + moreLoops.size()) for its whole life, loop 0 being the
// run's own.
struct RunHandles {
  StopSignalPtr stop;                 // the run's stop signal
  PublisherPtr mqttClient;            // the run's broker client; none when every truck has its own
  std::shared_ptr<const TruckContext> trucks;  // what the run's trucks use
  std::shared_ptr<const Scenario> scenario;    // the faults of its trucks; none for perfect devices
  std::vector<LoopHandles> moreLoops = {};     // the trucks' other loops; none with one loop
};

// The after-arrival launch rules of one run. A truck's arrival that a rule
// names raises that fleet's start signal once, from a short task of its own
// (counted on `raiseTasks`, so that the stop of the run waits for it) so
// that the truck drives on; the task ends when the launcher takes the raise,
// the run stops or that launcher has ended. On the run's loop; an arrival
// on another loop is handed to it.
class ArrivalLaunches final : public ArrivalListener, public std::enable_shared_from_this<ArrivalLaunches> {
 public:
  // The rules of `fleets` whose fleet launches trucks in this run
  // (`counts[i] > 0`).
  ArrivalLaunches(Executor executor, const FleetList& fleets, const std::vector<int64_t>& counts,
                  TaskGroup& raiseTasks, StopSignalPtr stop);

  void arrived(size_t fleet, int64_t count) override;

  // The rule of the fleet at `fleet`, if it has one in this run: the start
  // signal its launcher receives, and the signal it fires as it ends.
  struct Rule {
    size_t fleet = 0;
    size_t source = 0;
    int64_t arrival = 0;
    std::shared_ptr<StartSignal> raise;
    StopSignalPtr launcherEnded;
  };
  const Rule* rule(size_t fleet) const;

 private:
  void raise(size_t fleet, int64_t count);

  Executor executor_;
  TaskGroup& raiseTasks_;
  StopSignalPtr stop_;
  std::vector<Rule> rules_;
};

// The context of a run's trucks: the parts that a truck uses, the task
// groups that count the trucks and their publish tasks, the connector when
// every truck has a connection of its own, and where their arrivals go.
// `loop` is the trucks' loop, by its index in the parts' speed control;
// `figures` its figures, with several loops.
std::shared_ptr<const TruckContext> truckContextOf(const RunParts& parts, TaskGroup& truckTasks,
                                                   TaskGroup& publishTasks,
                                                   std::shared_ptr<TruckConnector> connector = nullptr,
                                                   std::shared_ptr<ArrivalListener> arrivals = nullptr,
                                                   size_t loop = 0, LoopFigures* figures = nullptr,
                                                   const RunTruth* truth = nullptr);

struct LaunchOrder {
  size_t fleet = 0;  // its index in the settings' fleet list
  std::shared_ptr<const RouteList> route;
  double loadWeight = 0;
  int64_t truckCount = 0;
  double frequency = 0;  // minutes between two trucks
  std::string mainOrderNumber;
  std::string coalPickupOrder;
};

// Puts the granted `order.truckCount` trucks of a fleet on the road, each
// on its loop.
Task<void> startRoute(RunParts parts, RunHandles run, LaunchOrder order);

// The body of the launcher of a fleet launched on arrivals: one batch of
// `order.truckCount` trucks per raise of its rule, each granted by
// `grants`. Fires the rule's launcherEnded when it ends.
Task<void> runArrivalLauncher(RunParts parts, FleetGrants& grants, RunHandles run, LaunchOrder order,
                              ArrivalLaunches::Rule rule);

}  // namespace uvivi
