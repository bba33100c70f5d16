// What the service shows of itself, beside the four control endpoints: the
// fleet of the current run (/fleet), the routes (/routes), Prometheus
// metrics (/metrics) and a live map page (/map). Each answers GET only and
// reads without waiting: the counters are atomics and every truck's entry
// is copied under its own short lock, so a reader never holds up a truck or
// another request.
#pragma once

#include <string>

#include "core/service/common/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/shell/http_server.h"

namespace uvivi {

class ServiceState;

// The body of /fleet: the run (null between runs), its trucks, and the
// figures the map's panel shows.
Result<std::string> fleetJson(ServiceState& state);
// The body of /routes: both routes' points as [longitude, latitude].
Result<std::string> routesJson(ServiceState& state);
// The body of /metrics, in the text exposition format 0.0.4.
std::string metricsText(ServiceState& state);

Task<void> fleetHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> routesHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> metricsHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> mapHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace uvivi
