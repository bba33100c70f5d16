#include "core/service/shell/routes.h"

#include "core/service/shell/control_endpoints.h"
#include "core/service/shell/fleet_endpoints.h"
#include "core/service/run/service_state.h"

namespace uvivi {
namespace {

using StateHandler = Task<void> (*)(ServiceState&, const HttpRequest&, HttpResponse&);

HttpHandler bound(ServiceState& state, StateHandler handler) {
  return [&state, handler](const HttpRequest& req, HttpResponse& res) { return handler(state, req, res); };
}

}  // namespace

std::vector<HttpRoute> serviceRoutes(ServiceState& state) {
  const bool metricsOpen = state.settings.metricsPublic;
  return {
      {"/start", bound(state, &startHandler)},
      {"/stop", bound(state, &stopHandler)},
      {"/allStatus", bound(state, &allStatusHandler)},
      {"/setSpeed", bound(state, &setSpeedHandler)},
      {"/fleet", bound(state, &fleetHandler), /*view=*/true, /*open=*/false, /*headAsGet=*/true},
      {"/routes", bound(state, &routesHandler), /*view=*/true, /*open=*/false, /*headAsGet=*/true},
      {"/metrics", bound(state, &metricsHandler), /*view=*/true, metricsOpen, /*headAsGet=*/true},
      {"/map", bound(state, &mapHandler), /*view=*/false, /*open=*/true},
      {"/healthz", bound(state, &healthzHandler), /*view=*/false, /*open=*/true, /*headAsGet=*/true},
  };
}

std::unique_ptr<HttpService> makeHttpService(ServiceState& state, HttpTimeouts timeouts) {
  const Settings& s = state.settings;
  HttpServerOptions options{
      timeouts,
      s.maxHttpConnections > 0 ? static_cast<size_t>(s.maxHttpConnections) : defaultConnectionLimit(),
      s.apiToken,
      &state.metrics.httpConnectionsOpen,
      &state.metrics.httpRequests,
  };
  return std::make_unique<HttpService>(std::move(options), serviceRoutes(state), state.log);
}

}  // namespace uvivi
