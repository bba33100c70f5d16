// The live map of /map: one HTML page with its style and script inline,
// loading nothing from elsewhere (test benches often have no internet). It
// draws every fleet's route to scale from /routes and a marker per truck from
// /fleet, polled once a second, with a panel of the run's figures.
//
// The page is web/map.html, web/map.css and web/map.js, made into one page
// at build time (cmake/embed_page.cmake). Its script expects from /fleet:
// trucks[] (id, route, phase, latitude, longitude, speed, vin, waybill,
// driver, driver_status, leg, records_published), run, trucks_on_road,
// messages_published (by topic), broker_connected, speed_multiplier; from
// /routes: per fleet name its label (name) and points [[longitude, latitude], ...].
#pragma once

#include <string_view>

namespace uvivi {

// The page's bytes, as served.
std::string_view mapPage();

}  // namespace uvivi
