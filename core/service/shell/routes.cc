#include "core/service/shell/routes.h"

#include <string_view>

#include <fmt/format.h>

#include "core/service/shell/endpoint_texts.h"
#include "core/service/shell/service.h"

namespace uvivi {
namespace {

// A handler bound to the parts it uses, kept by value (they are references).
template <typename Parts>
HttpHandler bound(const Parts& parts, Task<void> (*handler)(const Parts&, const HttpRequest&, HttpResponse&)) {
  return [parts, handler](const HttpRequest& req, HttpResponse& res) { return handler(parts, req, res); };
}

// One line of the route table. A POST endpoint logs every request as it
// arrives ("收到 <path> 请求"), before its method is checked.
struct Row {
  const char* method;
  const char* path;
  HttpHandler handler;
  bool view;            // the reply may be large: written on the HTTP loop's helper
  bool open;            // served without the access token
  bool headAsGet;       // HEAD answered as GET
  bool logWrongMethod;  // "无效的方法: <method>" logged before the 405
};

HttpRoute routeOf(Row row) {
  const bool post = std::string_view(row.method) == "POST";
  return HttpRoute{.path = row.path,
                   .handler = std::move(row.handler),
                   .view = row.view,
                   .open = row.open,
                   .headAsGet = row.headAsGet,
                   .method = row.method,
                   .wrongMethodText = post ? onlyPostText : onlyGetText,
                   .logWrongMethod = row.logWrongMethod,
                   .arrivalLine = post ? fmt::format("收到 {} 请求", row.path) : std::string()};
}

}  // namespace

EndpointParts endpointPartsOf(Service& s) {
  return EndpointParts{ControlEndpoints{s.run, s.settings, s.log, s.loop},
                       Views{s.settings, s.fleet, s.metrics, s.stock, s.speed, s.log, s.loopFigures}, s.shuttingDown};
}

std::vector<HttpRoute> serviceRoutes(const EndpointParts& parts) {
  const ControlEndpoints& control = parts.control;
  const Views& views = parts.views;
  const bool metricsOpen = views.settings.metricsPublic;
  const std::atomic<bool>* shuttingDown = &parts.shuttingDown;
  const HttpHandler healthz = [shuttingDown](const HttpRequest& req, HttpResponse& res) {
    return healthzHandler(*shuttingDown, req, res);
  };
  Row rows[] = {
      // method  path         handler                             view   open         HEAD   log method
      {"POST", "/start",     bound(control, &startHandler),     false, false,       false, true},
      {"POST", "/stop",      bound(control, &stopHandler),      false, false,       false, false},
      {"GET",  "/allStatus", bound(control, &allStatusHandler), false, false,       false, false},
      {"POST", "/setSpeed",  bound(control, &setSpeedHandler),  false, false,       false, false},
      {"GET",  "/fleet",     bound(views, &fleetHandler),       true,  false,       true,  false},
      {"GET",  "/routes",    bound(views, &routesHandler),      true,  false,       true,  false},
      {"GET",  "/scenarios", bound(control, &scenariosHandler), true,  false,       true,  false},
      {"GET",  "/metrics",   bound(views, &metricsHandler),     true,  metricsOpen, true,  false},
      {"GET",  "/map",       &mapHandler,                       false, true,        false, false},
      {"GET",  "/healthz",   healthz,                           false, true,        true,  false},
  };
  std::vector<HttpRoute> routes;
  for (Row& row : rows) routes.push_back(routeOf(std::move(row)));
  return routes;
}

std::unique_ptr<HttpService> makeHttpService(Service& service, HttpTimeouts timeouts) {
  const Settings& s = service.settings;
  HttpServerOptions options{
      timeouts,
      s.maxHttpConnections > 0 ? static_cast<size_t>(s.maxHttpConnections) : defaultConnectionLimit(),
      s.apiToken,
      &service.metrics.httpConnectionsOpen,
      &service.metrics.httpRequests,
      s.accessLog,
  };
  return std::make_unique<HttpService>(std::move(options), serviceRoutes(endpointPartsOf(service)), service.log);
}

}  // namespace uvivi
