// The process entry of the truck-fleet telemetry simulator: start-up checks
// and data loading, then the HTTP interface on port 8201 until the process
// is killed.
#include <csignal>

#include "core/service/common/logger.h"
#include "core/service/shell/http_server.h"
#include "core/service/shell/service_state.h"
#include "core/service/shell/startup.h"

int main() {
  // Writing to a closed socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto* state = new uvivi::ServiceState();  // lives as long as the process
  if (auto err = uvivi::runStartup(*state)) state->log.fatal(err->message());
  uvivi::HttpService http(*state);
  uvivi::writeStdoutLine("服务正在监听端口 :8201");
  if (auto err = http.bind(state->settings.listenPort)) state->log.fatal(err->message());
  http.serve();
  state->log.fatal("listen tcp :8201: server stopped");
}
