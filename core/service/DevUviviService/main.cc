// The process entry of the truck-fleet telemetry simulator: its options,
// start-up checks and data loading, then the HTTP interface (by default on
// port 8201) until the process is killed.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/service/logging/logger.h"
#include "core/service/shell/command_line.h"
#include "core/service/shell/http_server.h"
#include "core/service/shell/routes.h"
#include "core/service/shell/service.h"
#include "core/service/shell/startup.h"

namespace {

// A process started with standard input, output or error closed would hand
// that number to the first descriptor it opens (the event loop's, say) and
// write its log lines into it: each closed one is opened on /dev/null first.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void logShutdown(uvivi::Service& state, int signal) {
  const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
  const std::optional<uvivi::RunSnapshot> run = state.fleet.run();
  const bool running = state.stock.running();
  const int64_t active = state.stock.active();
  const std::string order = run ? run->mainOrderNumber : std::string();
  const std::string what = running ? fmt::format("模拟运行中 (主订单 {}, 在途车辆 {})", order, active)
                           : run   ? fmt::format("模拟已启动, 尚无车辆在途 (主订单 {})", order)
                                   : std::string("模拟未在运行中");
  state.log.log(uvivi::LogLevel::kInfo, fmt::format("收到信号 {}, 服务退出: {}", name, what),
                {{"signal", name}, {"running", running}, {"trucks_active", active},
                 {"main_order_number", order}});
}

sigset_t terminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// SIGINT and SIGTERM still end the process as they would by default, but
// only after the lines logged before them are written, or after 1.5 s when
// the sink has stalled (a pipe that nobody reads). The signals must be
// blocked before any other thread starts, so that every thread leaves them
// to this one. As the first process of a PID namespace (a container's entry
// point) the kernel ignores a signal's default action, and the raise
// returns: the process then ends with the status a shell gives a process
// that the signal ended.
// From the signal on, the health check answers 503. The JSON form of the
// log says that the process ends, on which signal and in which state of the
// run (the text form stays the lines it always was).
void endOnSignalAfterFlushing(uvivi::Service& state) {
  std::thread([&state] {
    const sigset_t signals = terminationSignals();
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    state.shuttingDown.store(true);
    uvivi::Logger& log = state.log;
    if (log.json()) logShutdown(state, signal);
    log.flush(std::chrono::milliseconds(1500));
    std::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::raise(signal);
    ::_exit(128 + signal);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  const auto environment = [](const char* name) -> const char* { return std::getenv(name); };
  const uvivi::CommandLineOutcome command = uvivi::parseCommandLine(argc, argv, environment);
  if (!command.options) {
    std::fputs(command.output.c_str(), command.exitCode == 0 ? stdout : stderr);
    return command.exitCode;
  }
  // Writing to a closed socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  uvivi::raiseOpenFileLimit();
  auto* state = new uvivi::Service();  // lives as long as the process
  endOnSignalAfterFlushing(*state);
  uvivi::Settings& settings = state->settings;
  const uvivi::CommandLine& options = *command.options;
  settings.listenHost = options.listen.host;
  settings.listenPort = options.listen.port;
  settings.listenText = options.listen.text;
  settings.dataDir = options.dataDir;
  settings.configDir = options.configDir;
  settings.configDirGiven = options.configDirGiven;
  settings.dataDirGiven = options.dataDirGiven;
  uvivi::useInstalledDirectories(settings, UVIVI_INSTALLED_DATA_DIR, UVIVI_INSTALLED_CONFIG_DIR);
  settings.optionsFromEnvironment = options.fromEnvironment;
  settings.loopsOverride = options.loops;
  settings.truthDirOverride = options.runsDir;
  settings.logFormatOverride = options.logFormat;
  if (auto err = uvivi::runStartup(*state, environment); !err.ok()) state->log.fatal(err->message());
  auto http = uvivi::makeHttpService(*state);
  uvivi::writeStdoutLine("服务正在监听端口 " + settings.listenText);
  if (auto err = http->bind(settings.listenHost, settings.listenPort, settings.listenText); !err.ok()) {
    state->log.fatal(err->message());
  }
  http->serve();
  state->log.fatal("listen tcp " + settings.listenText + ": server stopped");
}
