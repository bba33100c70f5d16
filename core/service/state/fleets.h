// The fleets of a run: each a plain record of the settings, read once at
// start-up and constant afterwards. Every per-fleet count (trucks started,
// trucks on the road, routes, template sets) is kept by the fleet's
// position in the list, and a launch rule such as "launch B after A's second
// arrival" is a value here that the dispatch reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uvivi {

// At most this many fleets: per-fleet counters are arrays of this size.
inline constexpr size_t kMaxFleets = 64;

// The log texts of one fleet. Those with a "{}" take, in order, the trucks
// and the minutes between two trucks (launching), the trucks (limitedTo),
// the reason (templatesFailed) and the number of event types
// (templatesCount).
struct FleetTexts {
  std::string launching;      // as a launcher begins a batch
  std::string arrivalLaunch;  // as an arrival launches a batch (after-arrival fleets)
  std::string totalReached;   // no truck left under the run's total
  std::string limitedTo;      // a batch cut to the free truck slots
  std::string slotsReached;   // no free truck slot
  std::string summary;        // the fleet's word in the run summary
  std::string templatesFailed;
  std::string templatesCount;
};

// A fleet launched in one batch each time a truck of fleet `source`
// reaches its `arrival`-th arrival at the end of its route.
struct ArrivalLaunch {
  size_t source = 0;  // index in the fleet list
  int64_t arrival = 2;
};

struct FleetSpec {
  std::string name;   // [A-Za-z0-9_-]{1,32}; the route label of /fleet, /metrics, the log and the topics
  std::string label;  // what /routes and the map call it
  std::string routeFile;
  bool reversed = false;      // the route file's points in reverse order
  std::string templatesFile;  // its business events; none when empty
  std::string vehicleType = "electric";
  // Launched once at the start, a truck every `everyMinutes` (the start's
  // frequency when absent), unless `afterArrival` is set.
  std::optional<double> everyMinutes;
  std::optional<ArrivalLaunch> afterArrival;
  std::optional<int64_t> truckCount;  // trucks per run (per batch); the start's truck_count when absent
  FleetTexts texts;
};

using FleetList = std::vector<FleetSpec>;

// The two fleets of a service without a fleet file, their files in
// `dataDir`: the main line (hydrogen, launched a batch on the other
// fleet's trucks' second arrival) and the coal-mine route (electric, driven
// in reverse, launched at the start).
FleetList defaultFleets(const std::string& dataDir);

// The texts of a fleet of the fleet file called `label`; `launchedAtStart`
// for one launched at the start (its refusals are the start's replies),
// `sourceName` for one launched on that fleet's arrivals.
FleetTexts fleetTexts(std::string_view name, std::string_view label, bool launchedAtStart, std::string_view sourceName,
                      int64_t arrival);

// The index of the fleet called `name`, if there is one.
std::optional<size_t> fleetIndex(const FleetList& fleets, std::string_view name);

// The fleets in the order the run summary names them: those launched at
// the start, then those launched on arrivals, each group in list order.
std::vector<size_t> summaryOrder(const FleetList& fleets);

}  // namespace uvivi
