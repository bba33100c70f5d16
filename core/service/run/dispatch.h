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
// trucks watch the stop signal. A launcher holds simMutex only while it
// grants a batch, never across the launch pauses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/loop/start_signal.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/task_group.h"
#include "core/service/datafiles/route_files.h"
#include "core/service/state/fleets.h"
#include "core/service/truck/truck_context.h"

namespace uvivi {

class ServiceState;

// What a run's launchers and trucks share.
struct RunHandles {
  StopSignalPtr stop;                 // the run's stop signal
  PublisherPtr mqttClient;            // the run's broker client; none when every truck has its own
  std::shared_ptr<const TruckContext> trucks;  // what the run's trucks use
  std::shared_ptr<const Scenario> scenario;    // the faults of its trucks; none for perfect devices
};

// The after-arrival launch rules of one run. A truck's arrival that a rule
// names raises that fleet's start signal once, from a short task of its own
// (counted on `raiseTasks`, so that the stop of the run waits for it) so
// that the truck drives on; the task ends when the launcher takes the raise,
// the run stops or that launcher has ended. Loop only.
class ArrivalLaunches final : public ArrivalListener {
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
  TaskGroup& raiseTasks_;
  StopSignalPtr stop_;
  std::vector<Rule> rules_;
};

// The context of a run's trucks: the state's parts that a truck uses, the
// connector when every truck has a connection of its own, and where their
// arrivals go.
std::shared_ptr<const TruckContext> truckContextOf(ServiceState& state,
                                                   std::shared_ptr<TruckConnector> connector = nullptr,
                                                   std::shared_ptr<ArrivalListener> arrivals = nullptr);

struct LaunchOrder {
  size_t fleet = 0;  // its index in the settings' fleet list
  std::shared_ptr<const RouteList> route;
  double loadWeight = 0;
  int64_t truckCount = 0;
  double frequency = 0;  // minutes between two trucks
  std::string mainOrderNumber;
  std::string coalPickupOrder;
};

Task<void> startRoute(ServiceState& state, RunHandles run, LaunchOrder order);

// Caller holds simMutex (on the loop). How many of `requested` trucks the fleet limits
// allow: at most maxTotalTrucks granted in the run (all fleets together), at
// most the free truck slots. A refusal is logged and returned as an error
// with the same text (the fleet's own). Grants nothing itself: the caller
// adds the result to the run's grants.
Result<int64_t> trucksWithinFleetLimits(ServiceState& state, int64_t requested, const FleetTexts& texts);

// The body of the launcher of a fleet launched on arrivals: one batch of
// `order.truckCount` trucks per raise of its rule. Fires the rule's
// launcherEnded when it ends.
Task<void> runArrivalLauncher(ServiceState& state, RunHandles run, LaunchOrder order, ArrivalLaunches::Rule rule);

}  // namespace uvivi
