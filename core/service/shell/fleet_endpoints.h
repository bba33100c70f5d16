// What the service shows of itself, beside the four control endpoints: the
// fleet of the current run (/fleet), the routes (/routes), Prometheus
// metrics (/metrics) and a live map page (/map). Each answers GET only (the
// route table checks it) and reads without waiting: the counters are atomics and every truck's entry
// is copied under its own short lock, so a reader never holds up a truck or
// another request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/logging/logger.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/shell/http_server.h"
#include "core/service/state/fleet_stock.h"
#include "core/service/state/fleet_view.h"
#include "core/service/state/loop_figures.h"
#include "core/service/state/metrics.h"
#include "core/service/state/settings.h"
#include "core/service/state/speed.h"

namespace uvivi {

// What the views read, and only read.
struct Views {
  const Settings& settings;
  const FleetView& fleet;
  const Metrics& metrics;
  const FleetStock& stock;
  const SpeedControl& speed;
  const Logger& log;  // its count of dropped lines
  const std::vector<std::unique_ptr<LoopFigures>>& loops;  // by loop, with several; else empty
};

// Which trucks /fleet lists: `?limit=N&offset=M`, by id; all by default.
struct FleetPage {
  size_t offset = 0;
  size_t limit = SIZE_MAX;
  bool paged = false;  // either was given: the reply also says how many trucks there are
};
// The page of a query; other keys are ignored. Fails on a value that is
// not a whole number.
Result<FleetPage> fleetPageOf(std::string_view query);

// The body of /fleet: the run (null between runs), its trucks, and the
// figures the map's panel shows.
Result<std::string> fleetJson(const Views& views, const FleetPage& page = {});
// The body of /routes: every fleet's route by the fleet's name, its label
// and its points as [longitude, latitude].
Result<std::string> routesJson(const Views& views);
// The body of /metrics, in the text exposition format 0.0.4.
std::string metricsText(const Views& views);

Task<void> fleetHandler(const Views& views, const HttpRequest& req, HttpResponse& res);
Task<void> routesHandler(const Views& views, const HttpRequest& req, HttpResponse& res);
Task<void> metricsHandler(const Views& views, const HttpRequest& req, HttpResponse& res);
// The page reads nothing of the service: it asks the views above.
Task<void> mapHandler(const HttpRequest& req, HttpResponse& res);

}  // namespace uvivi
