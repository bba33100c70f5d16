#include "core/service/shell/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/text/timestamp.h"
#include "core/service/datafiles/route_files.h"
#include "core/service/shell/broker_config.h"
#include "core/service/shell/command_line.h"
#include "core/service/shell/fleets_config.h"
#include "core/service/shell/http_server.h"
#include "core/service/shell/service_config.h"

namespace uvivi {
namespace {

// Only a file that the file system reports missing fails; other errors of
// the test show when a run reads the file.
Status requireRouteFile(const std::string& path) {
  struct stat st {};
  // errno means something only after stat has failed, so the result is tested first. A path that
  // runs through an ordinary file gives ENOTDIR, not ENOENT, and therefore passes here.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error(fmt::format("路线文件不存在: {}", path));
  return {};
}

// A settings directory that an option or variable named must be there: a
// missing one would run with every default, an access token silently off.
Status requireNamedConfigDir(const Settings& s) {
  if (s.configDirGiven.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(s.configDir, ec)) return {};
  return Error(fmt::format("配置目录不存在或不是目录: {} ({})", s.configDir, s.configDirGiven));
}

Status loadTemplateSet(Logger& log, const std::string& file, EventTemplateSet& into, const char* failure,
                       const char* countLine) {
  auto set = loadAllEvents(file, log);
  if (!set.ok()) return Error(fmt::format(fmt::runtime(failure), set.error().message()));
  into = std::move(set).value();
  log.logf(fmt::runtime(countLine), into.size());
  return {};
}

// The broker settings beyond host and user, each only when it is not the
// default: "; TLS (CA <file>, 客户端证书 <file>), MQTT 5, QoS 1/0/0, 最多未确认 20, 主题
// a | b | c, 环境变量 UVIVI_MQTT_HOST, ...".
std::string brokerExtrasText(const Settings& s) {
  std::vector<std::string> parts;
  if (s.tls) {
    std::string tls = s.tls->insecure ? "TLS (不验证代理证书" : fmt::format("TLS (CA {}", s.tls->caFile);
    if (!s.tls->certFile.empty()) tls += fmt::format(", 客户端证书 {}", s.tls->certFile);
    parts.push_back(tls + ")");
  }
  if (s.mqtt5) parts.push_back(fmt::format("MQTT 5 (用户属性 {} 个)", s.userProperties.size() + 1));
  if (s.qos != decltype(s.qos){}) {
    parts.push_back(fmt::format("QoS {}/{}/{}, 最多未确认 {}", s.qos[0], s.qos[1], s.qos[2], s.maxInflight));
  }
  if (s.maxPacketBytes > 0) parts.push_back(fmt::format("最大报文 {} 字节", s.maxPacketBytes));
  if (s.topics != defaultTopics()) parts.push_back(fmt::format("主题 {}", fmt::join(s.topics, " | ")));
  if (s.connectionPerTruck) {
    std::string perTruck = fmt::format("每辆车一个连接 (客户端标识 {}, 每秒最多 {} 次连接", s.clientIdTemplate, s.connectRate);
    if (s.connectWindow > 0) perTruck += fmt::format(", 同时最多 {} 次连接尝试", s.connectWindow);
    if (!s.credentials.empty()) perTruck += fmt::format(", 凭据 {} 组来自 {}", s.credentials.size(), s.credentialsFile);
    if (s.will) perTruck += fmt::format(", 遗嘱主题 {}", s.will->topic);
    parts.push_back(perTruck + ")");
  }
  if (!s.sourceAddresses.empty()) parts.push_back(fmt::format("出发地址 {}", fmt::join(s.sourceAddresses, ", ")));
  if (!s.brokerFromEnvironment.empty()) {
    parts.push_back(fmt::format("环境变量 {}", fmt::join(s.brokerFromEnvironment, ", ")));
  }
  if (parts.empty()) return "";
  return fmt::format(" [{}]", fmt::join(parts, "; "));
}

// "127.0.0.1:1883", or the hosts of a cluster: "a:1883, b:1883".
std::string brokersText(const Settings& s) {
  std::vector<std::string> texts;
  for (const auto& address : brokerAddresses(s)) texts.push_back(hostPortText(address.host, address.port));
  return fmt::format("{}", fmt::join(texts, ", "));
}

// ", 访问令牌 已设置 (环境变量 UVIVI_API_TOKEN), /metrics 无需令牌", never the token.
std::string tokenText(const Settings& s) {
  if (s.apiToken.empty()) return "";
  std::string out = ", 访问令牌 已设置";
  if (!s.apiTokenSource.empty()) out += fmt::format(" ({})", s.apiTokenSource);
  if (s.metricsPublic) out += ", /metrics 无需令牌";
  return out;
}

// One line with what the process will work with, and where it came from;
// never the password.
// The options beyond the defaults: ", 监听地址 127.0.0.1:9000, 配置目录 /etc/x
// (环境变量 UVIVI_LISTEN)".
std::string optionsText(const Settings& s) {
  std::string out;
  if (s.shardCount > 1 || s.shardIndex > 0) {
    out += fmt::format(", 分片 {}/{}", s.shardIndex, s.shardCount);
    if (!s.shardFromEnvironment.empty()) out += fmt::format(" (环境变量 {})", fmt::join(s.shardFromEnvironment, ", "));
  }
  if (!s.fleetsFile.empty()) {
    std::vector<std::string_view> names;
    for (const FleetSpec& fleet : s.fleets) names.push_back(fleet.name);
    out += fmt::format(", 车队 {} ({})", fmt::join(names, ", "), s.fleetsFile);
  }
  if (s.loops != 1 || !s.loopsGiven.empty()) {
    out += fmt::format(", 事件循环 {}{}", s.loops, s.loopsGiven.empty() ? "" : " (" + s.loopsGiven + ")");
  }
  if (s.accessLog) out += ", 记录每个 HTTP 请求";
  if (s.logFormat != "text") out += fmt::format(", 日志格式 {}", s.logFormat);
  if (s.logLevel != "info") out += fmt::format(", 日志级别 {}", s.logLevel);
  if (s.truthEveryRun || s.truthDir != "runs") {
    out += fmt::format(", 运行记录目录 {}{}", s.truthDir, s.truthEveryRun ? " (每次运行)" : "");
  }
  if (s.listenText != ":8201") out += fmt::format(", 监听地址 {}", s.listenText);
  if (s.configDir != "./config") {
    out += fmt::format(", 配置目录 {}{}", s.configDir, s.configDirInstalled ? " (已安装的目录, 工作目录下没有 config/)" : "");
  }
  if (!s.optionsFromEnvironment.empty()) out += fmt::format(" (环境变量 {})", fmt::join(s.optionsFromEnvironment, ", "));
  return out;
}

void logEffectiveSettings(Logger& log, const Settings& s, bool brokerFile, bool serviceFile) {
  std::error_code ec;
  const auto data = std::filesystem::absolute(s.dataDir, ec).lexically_normal();
  log.logf("生效设置: MQTT 代理 {}, 用户 {} ({}){}; 数据目录 {}{}; 同时在途车辆上限 {}, 每次运行车辆上限 {}, "
           "记录每条数据 {}, 随机种子 {}, HTTP 连接上限 {}{}{}{}{} ({})",
           brokersText(s), s.username, brokerFile ? s.configDir + "/broker.json" : "默认值",
           brokerExtrasText(s),
           ec ? s.dataDir : data.string(), s.dataDirInstalled ? " (已安装的目录, 工作目录下没有 data/)" : "",
           s.maxConcurrentTrucks, s.maxTotalTrucks,
           s.logRecords ? "是" : "否", s.seed ? std::to_string(*s.seed) : "启动时间",
           s.maxHttpConnections > 0 ? s.maxHttpConnections : static_cast<int64_t>(defaultConnectionLimit()),
           tokenText(s),
           s.scalePreparation ? ", 发车前的停顿随倍速缩短" : "",
           s.scenario ? fmt::format(", 故障场景 {}", s.scenarioText) : "", optionsText(s),
           serviceFile ? s.configDir + "/service.json" : "默认值");
}

// The map can draw the routes before the first start: they are read once
// here, without a log line. A start reads them again and reports whatever
// is wrong with them; here a file that cannot be read leaves its route empty.
void readRoutesForTheView(const FleetList& fleets, FleetView& view) {
  Logger quiet(Logger::Mode::kDiscard);
  FleetView::Routes routes;
  for (const FleetSpec& fleet : fleets) {
    auto route = loadRouteFromFile(fleet.routeFile, quiet);
    if (!route.ok()) {
      routes.push_back(nullptr);
      continue;
    }
    routes.push_back(std::make_shared<const RouteList>(fleet.reversed ? reverseRoute(route.value())
                                                                      : std::move(route).value()));
  }
  view.setRoutes(std::move(routes));
}

// Every fleet's route file is there, and its templates are read.
Status loadFleets(const FleetList& fleets, Logger& log, EventTemplates& templates) {
  for (const FleetSpec& fleet : fleets) {
    if (auto err = requireRouteFile(fleet.routeFile); !err.ok()) return err;
  }
  templates.fleets.clear();
  for (const FleetSpec& fleet : fleets) {
    auto& set = templates.fleets.emplace_back();
    if (fleet.templatesFile.empty()) continue;
    set.emplace();
    if (auto err = loadTemplateSet(log, fleet.templatesFile, *set, fleet.texts.templatesFailed.c_str(),
                                   fleet.texts.templatesCount.c_str());
        !err.ok()) {
      return err;
    }
  }
  return {};
}

}  // namespace

void useInstalledDirectories(Settings& settings, const std::string& installedData, const std::string& installedConfig) {
  std::error_code ec;
  const auto isDirectory = [&ec](const std::string& dir) { return std::filesystem::is_directory(dir, ec); };
  if (!settings.dataDirGiven && !isDirectory(settings.dataDir) && isDirectory(installedData)) {
    settings.dataDir = installedData;
    settings.dataDirInstalled = true;
  }
  if (settings.configDirGiven.empty() && !isDirectory(settings.configDir) && isDirectory(installedConfig)) {
    settings.configDir = installedConfig;
    settings.configDirInstalled = true;
  }
}

// The log's form and level, before its first line.
void configureLog(Service& state) {
  Settings& s = state.settings;
  peekLogSettings(s, s.configDir + "/service.json");
  if (!s.logFormatOverride.empty()) s.logFormat = s.logFormatOverride;
  state.log.configure(parseLogFormat(s.logFormat).value_or(LogFormat::kText),
                      parseLogLevel(s.logLevel).value_or(LogLevel::kInfo));
}

Status runStartup(Service& state, const EnvironmentLookup& environment) {
  configureLog(state);
  const Instant now = wallClockNow();
  state.random.seed(static_cast<uint64_t>(now.seconds) * 1000000000ULL + static_cast<uint64_t>(now.nanoseconds));
  const std::string& data = state.settings.dataDir;
  ConfigNotes fleets;
  state.settings.fleets = defaultFleets(data);
  if (auto err = loadFleetsConfig(state.settings, &fleets, state.settings.configDir + "/fleets.json"); !err.ok()) {
    return err;
  }
  if (auto err = loadFleets(state.settings.fleets, state.log, state.templates); !err.ok()) return err;
  if (auto err = loadTemplateSet(state.log, data + "/keloTemplateAlarm.json", state.templates.alarm, "加载报警事件失败: {}",
                                 "Alarm 事件类型数量: {}"); !err.ok()) {
    return err;
  }
  if (!state.templates.alarm.contains("12")) return Error("报警事件文件中未找到事件类型 '12'");
  if (auto err = requireNamedConfigDir(state.settings); !err.ok()) return err;
  ConfigNotes broker, service;
  const std::string brokerFile = state.settings.configDir + "/broker.json";
  const std::string serviceFile = state.settings.configDir + "/service.json";
  if (auto err = loadBrokerConfig(state.settings, &broker, brokerFile); !err.ok()) return err;
  if (auto err = loadServiceConfig(state.settings, &service, serviceFile); !err.ok()) return err;
  if (!state.settings.logFormatOverride.empty()) state.settings.logFormat = state.settings.logFormatOverride;
  if (const std::string& given = state.settings.loopsOverride; !given.empty()) {
    const std::optional<int64_t> loops = loopsOf(given);
    if (!loops) return Error(fmt::format("事件循环数格式错误: {} (应为 1 到 {} 之间的整数或 auto)", given, kMaxLoops));
    state.settings.loops = *loops;
    state.settings.loopsGiven = given == "auto" ? "auto" : "";
  }
  if (!state.settings.truthDirOverride.empty()) state.settings.truthDir = state.settings.truthDirOverride;
  if (auto err = applyBrokerEnvironment(state.settings, environment); !err.ok()) return err;
  const auto hostName = [] {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
  };
  if (auto err = applyShardEnvironment(state.settings, environment, hostName); !err.ok()) return err;
  if (auto err = resolveApiToken(state.settings, environment); !err.ok()) return err;
  state.numbering.setShard({state.settings.shardIndex, state.settings.shardCount});
  if (auto err = loadBrokerCredentials(state.settings, &broker); !err.ok()) return err;
  if (state.settings.tls && state.settings.tls->insecure) {
    broker.warnings.push_back("警告: MQTT TLS 不验证代理的证书 (\"insecure\": true): 任何冒充代理的一方都能收到车辆的数据和登录");
  }
  if (state.settings.tls) {
    // A context per broker address, each verifying its own host; a
    // credential with a certificate of its own has contexts of its own.
    for (const Settings::BrokerAddress& address : brokerAddresses(state.settings)) {
      auto tls = TlsContext::create(*state.settings.tls, address.host);
      if (!tls.ok()) return Error(fmt::format("MQTT TLS 设置错误 {}: {}", brokerFile, tls.error().message()));
      state.tls.byHost.push_back(std::move(tls).value());
    }
    for (const BrokerCredential& credential : state.settings.credentials) {
      auto& own = state.tls.byCredential.emplace_back();
      if (credential.certFile.empty()) continue;
      TlsSettings files = *state.settings.tls;
      files.certFile = credential.certFile;
      files.keyFile = credential.keyFile;
      for (const Settings::BrokerAddress& address : brokerAddresses(state.settings)) {
        auto context = TlsContext::create(files, address.host);
        if (!context.ok()) {
          return Error(fmt::format("MQTT TLS 设置错误 {}: {}", state.settings.credentialsFile, context.error().message()));
        }
        own.push_back(std::move(context).value());
      }
    }
  }
  for (const auto& notes : {&fleets, &broker, &service}) {
    for (const std::string& warning : notes->warnings) state.log.log(LogLevel::kWarn, warning);
  }
  // A seed of the installation replaces the time: runs can be replayed.
  if (state.settings.seed) state.random.seed(*state.settings.seed);
  state.truckSlots.setCapacity(state.settings.maxConcurrentTrucks);
  state.metrics.topicNames = state.settings.topics;
  readRoutesForTheView(state.settings.fleets, state.fleet);
  logEffectiveSettings(state.log, state.settings, broker.found, service.found);
  state.startLoops();
  return {};
}

}  // namespace uvivi
