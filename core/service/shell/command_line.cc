/*
 * Turns the arguments and the environment into a CommandLine, or into an exit code with a text to
 * print. Arguments are parsed first; a table then fills each option that was not on the command
 * line from its variable, and only after that are the merged values checked, so both sources meet
 * the same rules. The first failing check ends the reading. A malformed value gives exit code 2,
 * an empty settings directory 1, help and version 0.
 */
#include "core/service/shell/command_line.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/service/logging/logger.h"

namespace uvivi {
namespace {

constexpr const char* kProgram = "DevUviviService";

}  // namespace

// Counts the CPUs in the process's affinity mask, so a process pinned to 2 of 16 CPUs gets 2. If
// the mask cannot be read, the number of online CPUs stands in. Both paths give at least 1, which
// also covers the -1 that sysconf returns on failure.
int64_t usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
  return std::max(1, CPU_COUNT(&cpus));
}

// "auto" is resolved at each call, so its result follows the affinity mask of that moment: 96
// usable CPUs give 64.
std::optional<int64_t> loopsOf(std::string_view text) {
  if (text == "auto") return std::min(usableCpus(), kMaxLoops);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing characters: "4x" parses as 4 but stops at the x. from_chars
  // takes neither leading spaces nor a plus sign, and a number too large for int64_t sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxLoops) {
    return std::nullopt;
  }
  return n;
}

Result<ListenAddress> parseListenAddress(const std::string& text) {
  const auto wrong = [&text] {
    return Error(fmt::format("监听地址格式错误: {} (应为 HOST:PORT、[IPv6]:PORT 或 :PORT)", text));
  };
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8201"
  // gives the host "[::1]", then "::1" without brackets, and port 8201. ":8201" leaves the host
  // empty, which means every address.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return wrong();
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // "[]:8201" is refused here; otherwise its empty host would be taken for every address.
    if (host.empty()) return wrong();
  } else if (host.find(':') != std::string::npos || host.find_first_of("[]") != std::string::npos) {
    return wrong();  // an IPv6 address goes in brackets
  }
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Port 0 is refused too, so the service cannot be told to take a port of the system's choice.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) return wrong();
  return ListenAddress{text, host, n};
}

CommandLineOutcome parseCommandLine(int argc, const char* const* argv,
                                    const std::function<const char*(const char*)>& environment) {
  CLI::App app("Truck-fleet telemetry simulator: simulated trucks publish over MQTT, runs are driven over HTTP",
               kProgram);
  std::string listen, dataDir, configDir;
  auto* listenOption = app.add_option("--listen", listen,
                                      "HOST:PORT to serve HTTP on (env UVIVI_LISTEN; default :8201, every address)")
                            ->type_name("HOST:PORT");
  auto* dataOption = app.add_option("--data-dir", dataDir,
                                    "directory of the route and template files (env UVIVI_DATA_DIR; default ./data)")
                          ->type_name("DIR");
  auto* configOption = app.add_option(
      "--config-dir", configDir, "directory of broker.json and service.json (env UVIVI_CONFIG_DIR; default ./config)")
                            ->type_name("DIR");
  std::string loops;
  auto* loopsOption =
      app.add_option("--loops", loops,
                     "event loops that carry the trucks, 1 to 64 or auto: one per usable CPU (env UVIVI_LOOPS; "
                     "default the settings file's, else 1)")
          ->type_name("N|auto");
  std::string runsDir;
  auto* runsOption = app.add_option("--runs-dir", runsDir,
                                    "directory of the runs' truth, a directory per run (env UVIVI_RUNS_DIR; default "
                                    "the settings file's \"truth\" dir, else ./runs)")
                         ->type_name("DIR");
  std::string logFormat;
  auto* logFormatOption =
      app.add_option("--log-format", logFormat,
                     "the log's form: text, or json for one JSON object per line (env UVIVI_LOG_FORMAT; default "
                     "the settings file's \"log_format\", else text)")
          ->type_name("text|json");
  app.set_version_flag("--version", std::string(kProgram) + " " + UVIVI_VERSION);
  try {
    // CLI11 reports help and version by throwing. Both exceptions derive from ParseError, so their
    // handlers must stand before its handler, or --help would end with code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return {std::nullopt, 0, app.help()};
  } catch (const CLI::CallForVersion& version) {
    return {std::nullopt, 0, std::string(version.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, 2, fmt::format("{}: {}\n{}", kProgram, e.what(), app.help())};
  }
  CommandLine options;
  // One row per option: the parsed option, the local string it fills and its variable. The rows'
  // order is also the order of the names in fromEnvironment.
  const struct {
    CLI::Option* option;
    std::string* value;
    const char* variable;
  } taken[] = {{listenOption, &listen, "UVIVI_LISTEN"},
               {dataOption, &dataDir, "UVIVI_DATA_DIR"},
               {configOption, &configDir, "UVIVI_CONFIG_DIR"},
               {loopsOption, &loops, "UVIVI_LOOPS"},
               {runsOption, &runsDir, "UVIVI_RUNS_DIR"},
               {logFormatOption, &logFormat, "UVIVI_LOG_FORMAT"}};
  for (const auto& t : taken) {
    // Presence decides, not content: an option given with an empty value still keeps its variable
    // from being read.
    if (t.option->count() > 0) continue;
    const char* value = environment(t.variable);
    // An empty settings directory is a mistake, not a wish for the
    // defaults: it would leave an access token silently off.
    if (value != nullptr && *value == '\0' && t.value == &configDir) {
      return {std::nullopt, 1, fmt::format("{}: 环境变量 {} 为空: 配置目录必须是已有的目录\n", kProgram, t.variable)};
    }
    if (value == nullptr || *value == '\0') continue;
    *t.value = value;
    options.fromEnvironment.push_back(t.variable);
  }
  if (configOption->count() > 0 && configDir.empty()) {
    return {std::nullopt, 1, fmt::format("{}: --config-dir 为空: 配置目录必须是已有的目录\n", kProgram)};
  }
  if (!configDir.empty()) options.configDirGiven = configOption->count() > 0 ? "--config-dir" : "UVIVI_CONFIG_DIR";
  options.dataDirGiven = !dataDir.empty();
  // The count is tested as well, so that an explicit empty --loops is refused instead of passing
  // for no choice. The text itself is stored, not the number, and "auto" stays "auto".
  if (!loops.empty() || loopsOption->count() > 0) {
    if (!loopsOf(loops)) {
      return {std::nullopt, 2,
              fmt::format("{}: 事件循环数格式错误: {} (应为 1 到 {} 之间的整数或 auto)\n", kProgram, loops, kMaxLoops)};
    }
    options.loops = loops;
  }
  if (runsOption->count() > 0 && runsDir.empty()) {
    return {std::nullopt, 2, fmt::format("{}: --runs-dir 为空: 运行记录目录不能为空\n", kProgram)};
  }
  if (!logFormat.empty() || logFormatOption->count() > 0) {
    if (!parseLogFormat(logFormat)) {
      return {std::nullopt, 2, fmt::format("{}: 日志格式错误: {} (应为 text 或 json)\n", kProgram, logFormat)};
    }
    options.logFormat = logFormat;
  }
  if (!listen.empty() || listenOption->count() > 0) {
    auto address = parseListenAddress(listen);
    if (!address.ok()) return {std::nullopt, 2, fmt::format("{}: {}\n", kProgram, address.error().message())};
    options.listen = std::move(address).value();
  }
  // An empty value leaves the field as CommandLine initialises it. Trailing slashes are dropped,
  // but the last character stays: "/srv/data//" becomes "/srv/data", and "/" stays "/".
  for (const auto& [value, target] : {std::pair{&dataDir, &options.dataDir}, std::pair{&configDir, &options.configDir},
                                    std::pair{&runsDir, &options.runsDir}}) {
    if (value->empty()) continue;
    std::string dir = *value;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    *target = dir;
  }
  return {std::move(options), 0, ""};
}

}  // namespace uvivi
