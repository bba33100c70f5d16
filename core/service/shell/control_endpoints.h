// The control endpoints: GET /allStatus, POST /setSpeed, POST /start and
// POST /stop, and GET /healthz (200 "ok" while the service serves, 503 once
// it has been asked to end; no data, no token). The route table checks the
// method before a handler runs. The status and speed handlers answer on the
// HTTP loop; a start or a stop goes to the run controller through
// ControlApi, which waits for it without holding a thread.
#pragma once

#include <atomic>

#include "core/service/logging/logger.h"
#include "core/service/loop/event_loop.h"
#include "core/service/run/control_api.h"
#include "core/service/shell/http_server.h"
#include "core/service/state/settings.h"

namespace uvivi {

// What the control endpoints use.
struct ControlEndpoints {
  ControlApi& run;
  const Settings& settings;  // a start's limits, the fleets, the scenario and its directory
  Logger& log;
  EventLoop& files;  // whose helper thread reads a start's named scenario file
};

// The longest text field of a start (order numbers, time stamps), in bytes.
inline constexpr size_t maxStartTextBytes = 256;

Task<void> allStatusHandler(const ControlEndpoints& control, const HttpRequest& req, HttpResponse& res);
Task<void> setSpeedHandler(const ControlEndpoints& control, const HttpRequest& req, HttpResponse& res);
Task<void> startHandler(const ControlEndpoints& control, const HttpRequest& req, HttpResponse& res);
Task<void> stopHandler(const ControlEndpoints& control, const HttpRequest& req, HttpResponse& res);
// GET /scenarios: the scenarios a start may name, read on the helper thread.
Task<void> scenariosHandler(const ControlEndpoints& control, const HttpRequest& req, HttpResponse& res);
// `shuttingDown`: whether the process has been asked to end.
Task<void> healthzHandler(const std::atomic<bool>& shuttingDown, const HttpRequest& req, HttpResponse& res);

}  // namespace uvivi
