// The service's HTTP interface: its route table, every endpoint bound to
// the small set of parts it uses, and the server built from the settings.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/service/shell/control_endpoints.h"
#include "core/service/shell/fleet_endpoints.h"
#include "core/service/shell/http_server.h"

namespace uvivi {

class Service;

// What the routes are bound to. The parts must outlive the routes.
struct EndpointParts {
  ControlEndpoints control;
  Views views;
  const std::atomic<bool>& shuttingDown;
};

// The parts of `service` that its endpoints use.
EndpointParts endpointPartsOf(Service& service);

// POST /start, POST /stop, GET /allStatus, POST /setSpeed, and the fleet
// view beside them: GET /fleet, /routes, /metrics (views; /metrics open
// without the access token when `views.settings.metricsPublic`), /map and
// /healthz (open).
std::vector<HttpRoute> serviceRoutes(const EndpointParts& parts);

// The server of the service: the routes above, the connection limit and the
// access token of the settings. `service` must outlive it.
std::unique_ptr<HttpService> makeHttpService(Service& service, HttpTimeouts timeouts = HttpTimeouts{});

}  // namespace uvivi
