// The service's HTTP interface: its route table, every endpoint bound to
// the state it reads, and the server built from the settings.
#pragma once

#include <memory>
#include <vector>

#include "core/service/shell/http_server.h"

namespace uvivi {

class ServiceState;

// POST /start, POST /stop, GET /allStatus, POST /setSpeed, and the fleet
// view beside them: GET /fleet, /routes, /metrics (views) and /map (open
// without the access token).
std::vector<HttpRoute> serviceRoutes(ServiceState& state);

// The server of the service: the routes above, the connection limit and the
// access token of the settings. `state` must outlive it.
std::unique_ptr<HttpService> makeHttpService(ServiceState& state, HttpTimeouts timeouts = HttpTimeouts{});

}  // namespace uvivi
