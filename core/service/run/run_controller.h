// The run controller: the life of one simulation run.
//
// startSimulation admits a start, prepares the run (stop signal, every
// fleet's route, a connected broker client), waits for the start time scaled
// by the speed multiplier, arms the end-of-run timer, grants the trucks of
// the fleets launched at the start within the fleet limits and starts every
// fleet's launcher. It holds simMutex throughout except
// during the wait for the start time, which watches the run's stop signal.
// stopSimulation fires the stop signal, waits for every truck task and resets
// the run counters, holding simMutex. Both are coroutines of the service's
// event loop; the HTTP endpoints hand them to it and wait for them without
// holding a thread. At most one run exists: exactly while stopSignal holds
// a stop signal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/state/fleets.h"
#include "core/service/state/scenario.h"

namespace uvivi {

class ServiceState;

// The body of a start request.
struct SimulationParams {
  std::string MainOrderNumber;
  std::string StartDateTime;
  std::string EndDateTime;
  double Frequency = 0;
  double LoadWeight = 0;
  int64_t TruckCount = 0;
  std::string CoalPickupOrder;
  // When not negative: the start waits until this wall-clock time (Unix
  // milliseconds) after its checks and before anything else, so that
  // several shards given the same value begin together.
  int64_t LaunchAtMs = -1;
  // The faults the run's trucks add to what they send; none for perfect
  // devices.
  std::shared_ptr<const Scenario> scenario;
  // Trucks of each fleet (by its index), as the start's "fleets" gave them;
  // a fleet it does not name has the count of its fleet file, else
  // TruckCount. Empty: every fleet so.
  std::map<size_t, int64_t> FleetCounts;
};

// The trucks of each fleet in a run of `params` (a batch, for a fleet
// launched on arrivals).
std::vector<int64_t> fleetCountsOf(const FleetList& fleets, const SimulationParams& params);

// Starts a run. The caller has checked the texts are not empty, TruckCount
// lies in 1..maxTotalTrucks and Frequency > 0. Errors: "模拟已经在运行中",
// "开始时间格式错误: <reason>", "结束时间格式错误: <reason>", a route file error, a route of
// fewer than 2 points, "无法连接MQTT: <reason>", and the first fleet launched at
// the start finding no room: "无法发车，达到最大总车辆数限制", "无法发车，达到最大并发限制". A failed start leaves no run behind. Returns with
// no error, launching nothing, when the run was stopped during the wait for
// its start time or its scaled time window is empty.
Task<Status> startSimulation(ServiceState& state, SimulationParams params);

// Stops the current run and waits for its truck tasks; logs "模拟未在运行中"
// when there is none.
Task<void> stopSimulation(ServiceState& state);

// Stops the run of `stop` only, if it is still the current one (the
// end-of-run timer's stop).
Task<void> stopSimulationOf(ServiceState& state, StopSignalPtr stop);

}  // namespace uvivi
