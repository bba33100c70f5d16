// The control endpoints: GET /allStatus, POST /setSpeed, POST /start and
// POST /stop, and GET /healthz (200 "ok" while the service serves, 503 once
// it has been asked to end; no data, no token). The status and speed handlers answer on the HTTP loop, under
// the state's locks; a start or a stop hands the run controller's part to
// the service's loop and waits for it without holding a thread.
#pragma once

#include "core/service/loop/event_loop.h"
#include "core/service/shell/http_server.h"

namespace uvivi {

class ServiceState;

// The longest text field of a start (order numbers, time stamps), in bytes.
inline constexpr size_t maxStartTextBytes = 256;

Task<void> allStatusHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> setSpeedHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> startHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> stopHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);
Task<void> healthzHandler(ServiceState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace uvivi
