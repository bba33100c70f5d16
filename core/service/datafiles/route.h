// A route: its points in driving order, shared read-only by every truck
// of the route in a run.
#pragma once

#include <cstdint>
#include <vector>

namespace uvivi {

struct RoutePoint {
  double Longitude = 0;
  double Latitude = 0;
  int64_t Attribute = 0;

  friend bool operator==(const RoutePoint&, const RoutePoint&) = default;
};

using RouteList = std::vector<RoutePoint>;

}  // namespace uvivi
