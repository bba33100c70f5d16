// Fleet dispatch: putting the trucks of a run on the road one after another.
//
// startRoute runs in the calling task (a launcher coroutine on the event
// loop) and returns when its trucks are launched or the run's stop signal has
// fired; its pauses between two trucks watch the stop signal. The route-1
// launcher waits on the start signal and launches one batch per raise within
// the fleet limits; it holds simMutex only while it grants a batch, never
// across the launch pauses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/datafiles/route_files.h"
#include "core/service/truck/truck_context.h"

namespace uvivi {

class ServiceState;

// What a run's launchers and trucks share.
struct RunHandles {
  StopSignalPtr stop;                 // the run's stop signal
  StopSignalPtr route1LauncherEnded;  // fired when the route-1 launcher has ended
  PublisherPtr mqttClient;            // the run's broker client; none when every truck has its own
  std::shared_ptr<const TruckContext> trucks;  // what the run's trucks use
  std::shared_ptr<const Scenario> scenario;    // the faults of its trucks; none for perfect devices
};

// The context of a run's trucks: the state's parts that a truck uses, and
// the connector when every truck has a connection of its own.
std::shared_ptr<const TruckContext> truckContextOf(ServiceState& state,
                                                   std::shared_ptr<TruckConnector> connector = nullptr);

struct LaunchOrder {
  std::shared_ptr<const RouteList> route;
  double loadWeight = 0;
  int64_t truckCount = 0;
  std::string routeName;
  double frequency = 0;  // minutes between two trucks
  std::string mainOrderNumber;
  std::string coalPickupOrder;
};

Task<void> startRoute(ServiceState& state, RunHandles run, LaunchOrder order);

// The log texts of one launcher's fleet limits.
struct FleetLimitTexts {
  const char* totalReached;   // no truck left under maxTotalTrucks
  const char* limitedTo;      // "<n>" trucks because of the free slots
  const char* slotsReached;   // no free truck slot
};

// Caller holds simMutex (on the loop). How many of `requested` trucks the fleet limits
// allow: at most maxTotalTrucks granted in the run, at most the free truck
// slots. A refusal is logged and returned as an error with the same text.
// Grants nothing itself: the caller adds the result to its route's counter.
Result<int64_t> trucksWithinFleetLimits(ServiceState& state, int64_t requested, const FleetLimitTexts& texts);

struct Route1Request {
  int64_t TruckCount = 0;
  double Frequency = 0;
  double LoadWeight = 0;
  std::string MainOrderNumber;
  std::string CoalPickupOrder;
};

// The body of the route-1 launcher task. Fires run.route1LauncherEnded when it ends.
Task<void> runRoute1Launcher(ServiceState& state, RunHandles run, Route1Request request,
                             std::shared_ptr<const RouteList> route1);

}  // namespace uvivi
