// Distances of a few kilometres on a plane tangent at a point: good to
// well below a metre, which is all the tests of positions need.
#pragma once

#include <cmath>
#include <utility>

namespace uvivi::testing {

inline constexpr double kMetresPerDegree = 111320;  // of latitude, and of longitude at the equator

// Metres east and north from (lat, lon) `from` to `to`, on the plane
// tangent at `from`.
inline std::pair<double, double> eastNorthMetres(std::pair<double, double> from, std::pair<double, double> to) {
  return {(to.second - from.second) * kMetresPerDegree * std::cos(from.first * M_PI / 180),
          (to.first - from.first) * kMetresPerDegree};
}

}  // namespace uvivi::testing
