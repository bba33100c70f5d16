// The live map of /map: one HTML page with its style and script inline,
// loading nothing from elsewhere (test benches often have no internet). It
// draws both routes to scale from /routes and a marker per truck from
// /fleet, polled once a second, with a panel of the run's figures.
#pragma once

#include <string_view>

namespace uvivi {

std::string_view mapPage();

}  // namespace uvivi
