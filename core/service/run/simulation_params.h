// The body of a start request, as the run controller receives it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/service/state/fleets.h"
#include "core/service/state/scenario.h"

namespace uvivi {

struct ReplayPlan;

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
  // The start's "truth": given, the run writes its truth (with the
  // payloads when true), whatever the settings say.
  std::optional<bool> TruthPayloads;
  // The start body as it came, for the truth's run.json.
  std::string Request;
  // A replay: the recorded run's messages are sent again instead of a
  // fleet's being made.
  std::shared_ptr<const ReplayPlan> replay{};
};

// The trucks of each fleet in a run of `params` (a batch, for a fleet
// launched on arrivals).
inline std::vector<int64_t> fleetCountsOf(const FleetList& fleets, const SimulationParams& params) {
  std::vector<int64_t> counts;
  for (size_t f = 0; f < fleets.size(); ++f) {
    auto given = params.FleetCounts.find(f);
    counts.push_back(given != params.FleetCounts.end() ? given->second
                                                        : fleets[f].truckCount.value_or(params.TruckCount));
  }
  return counts;
}

}  // namespace uvivi
