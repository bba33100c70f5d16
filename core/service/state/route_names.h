// The two routes of a run by index, as per-route counters keep them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace uvivi {

// 0 is "route1", 1 is "route2".
inline constexpr std::array<std::string_view, 2> routeNames = {"route1", "route2"};

// The index of `routeName`, route1 for any other name.
constexpr size_t routeIndex(std::string_view routeName) { return routeName == routeNames[1] ? 1 : 0; }

}  // namespace uvivi
