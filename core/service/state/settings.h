// The service's settings and fixed durations: read from the configuration
// files at start-up and constant afterwards, so that any thread may read
// them without a lock.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/service/state/fleets.h"
#include "core/service/state/scenario.h"
#include "core/service/state/topics.h"

namespace uvivi {

// TLS to the broker; paths relative to the working directory.
struct TlsSettings {
  std::string caFile;    // PEM; may be empty only when insecure
  std::string certFile;  // client certificate (mutual TLS), with keyFile
  std::string keyFile;
  bool insecure = false;  // no verification of the broker at all
};

// One device login of a per-truck connection.
struct BrokerCredential {
  std::string username;
  std::string password;
  std::string certFile;  // a client certificate of its own (TLS), with keyFile
  std::string keyFile;
};

// The Last Will of a per-truck connection; topic and payload may hold the
// placeholders {vin}, {id} and {route}.
struct WillSettings {
  std::string topic;
  std::string payload;
  bool retain = false;
};

struct Settings {
  std::string mqttHost = "127.0.0.1";
  int mqttPort = 1883;
  // The nodes of a broker cluster ("hosts", or a list in UVIVI_MQTT_HOST),
  // in place of mqttHost: loop i's shared client connects to [i mod n],
  // truck k's own connection to [(k − 1) mod n]. Empty: mqttHost alone.
  struct BrokerAddress {
    std::string host;
    int port = 0;  // 0: mqttPort
    friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
  };
  std::vector<BrokerAddress> hosts;
  // The local addresses that broker connections leave from, in turn ("source_addresses"):
  // loop i's shared client from [i mod n], truck k's own connection from
  // [(k − 1) mod n]. Empty: the system's choice.
  std::vector<std::string> sourceAddresses;
  // Per kind; each may hold the placeholders {vin}, {id} and {route}.
  TopicTexts topics = defaultTopics();
  std::string clientId = "DevUviviService";
  std::string username = "brok_demo";
  std::string password = "brok_demo";
  std::optional<TlsSettings> tls;  // plain TCP when absent
  bool mqtt5 = false;              // MQTT 5 instead of 3.1.1
  // MQTT 5: user properties of every publication, after simulated=true.
  std::vector<std::pair<std::string, std::string>> userProperties;
  std::array<int, topicKinds> qos{};  // per TopicKind
  int maxInflight = 20;
  // The largest packet the broker takes, for MQTT 3.1.1 (an MQTT 5 broker
  // says its own); 0: no limit.
  int64_t maxPacketBytes = 0;
  // A connection of its own for every truck instead of one per run.
  bool connectionPerTruck = false;
  std::string clientIdTemplate = "{vin}";  // per truck; may hold {vin}, {id}, {route}
  std::string credentialsFile;            // per truck, in truck-id order; none: username and password
  std::vector<BrokerCredential> credentials;
  std::optional<WillSettings> will;
  double connectRate = 1000;  // per-truck connection attempts a second at most
  // Per-truck first connection attempts in progress at once, from the TCP
  // connect to the broker's answer; 0: no limit.
  int connectWindow = 0;
  // The environment variables that replaced a broker setting, in order.
  std::vector<std::string> brokerFromEnvironment;
  // The fleets of every run, in order; config/fleets.json when it is there.
  FleetList fleets = defaultFleets("./data");
  std::string fleetsFile;  // the fleet file read; empty: the two fleets of the data directory
  int64_t maxConcurrentTrucks = 118;
  int64_t maxTotalTrucks = 118;
  bool logRecords = true;  // the line of every published telemetry record
  // The fixed pauses before driving shrink with the speed multiplier too.
  bool scalePreparation = false;
  // This process is shard `shardIndex` of `shardCount`: its truck ids,
  // VINs and waybills are its own (see TruckNumbering).
  int64_t shardIndex = 0;
  int64_t shardCount = 1;
  std::vector<std::string> shardFromEnvironment;  // UVIVI_SHARD_INDEX, ... that gave a value
  // The event loops that carry the trucks, each on a thread of its own (1
  // to 64): "loops" of config/service.json, over which `loopsOverride`
  // (--loops, else UVIVI_LOOPS, as given) goes.
  int64_t loops = 1;
  std::string loopsOverride;
  std::string loopsGiven;  // "auto" when `loops` is the usable CPUs' number
  std::optional<uint64_t> seed;  // of every random draw; the start-up time when absent
  // The faults of every run whose start names no scenario; none: perfect
  // devices.
  std::shared_ptr<const Scenario> scenario;
  std::string scenarioText;  // how the settings gave it: a file's name, or "对象"
  int listenPort = 8201;
  std::string listenHost;              // empty: every address
  std::string listenText = ":8201";    // as the options gave it
  std::string dataDir = "./data";      // the route and template files
  std::string configDir = "./config";  // broker.json and service.json
  std::string configDirGiven;          // the option or variable that named it; empty: the default
  bool dataDirGiven = false;           // by an option or variable
  // The installation's directories, taken because the working directory
  // has no data/ (or config/).
  bool dataDirInstalled = false;
  bool configDirInstalled = false;
  std::vector<std::string> optionsFromEnvironment;  // UVIVI_LISTEN, ... that gave a value
  // HTTP connections open at once; 0 for the default, derived from the
  // limit of open files.
  int64_t maxHttpConnections = 0;
  // When set, every endpoint but /map and /healthz asks for
  // "Authorization: Bearer <token>".
  std::string apiToken;
  std::string apiTokenFile;    // where the token was read from, when a file gave it
  std::string apiTokenSource;  // the environment variable or file that gave it; empty: service.json
  bool metricsPublic = false;  // /metrics without the token
  bool accessLog = false;      // a log line for every HTTP request
  // The log's form ("text" or "json") and level ("debug", "info", "warn",
  // "error"): "log_format" and "log_level" of config/service.json, over
  // which `logFormatOverride` (--log-format, else UVIVI_LOG_FORMAT) goes.
  std::string logFormat = "text";
  std::string logLevel = "info";
  std::string logFormatOverride;
  // What the trucks of a run may keep through offline spells together, at
  // most: a scenario that could pass it is refused.
  int64_t bufferBudgetMib = 1024;
  // The truth of runs, a directory per run under truthDir: of every run
  // when truthEveryRun, else of the runs whose start asks for it; with the
  // payloads themselves when truthPayloads.
  bool truthEveryRun = false;
  std::string truthDir = "runs";
  std::string truthDirOverride;  // --runs-dir, else UVIVI_RUNS_DIR: over the settings file's dir
  bool truthPayloads = false;
};

// The brokers the connections go to, in order, each with its port: the
// settings' hosts, else the one host.
inline std::vector<Settings::BrokerAddress> brokerAddresses(const Settings& s) {
  if (s.hosts.empty()) return {{s.mqttHost, s.mqttPort}};
  std::vector<Settings::BrokerAddress> out = s.hosts;
  for (auto& a : out) {
    if (a.port == 0) a.port = s.mqttPort;
  }
  return out;
}

// Every fixed duration of the service. The process uses these values; tests
// may shorten them.
struct Timings {
  std::chrono::nanoseconds preDriveWait = std::chrono::seconds(10);
  std::chrono::nanoseconds eventPause = std::chrono::seconds(5);
  std::chrono::nanoseconds eventPublishDelay = std::chrono::seconds(2);      // plus k steps, k in {0, 1, 2}
  std::chrono::nanoseconds eventPublishDelayStep = std::chrono::seconds(1);
  std::chrono::nanoseconds alarmPause = std::chrono::milliseconds(500);
  std::chrono::nanoseconds positionPause = std::chrono::milliseconds(500);  // divided by the multiplier
  std::chrono::nanoseconds frequencyUnit = std::chrono::minutes(1);         // one minute of `frequency`
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(30);
  // With several loops: the window of each loop's busy share and of its
  // pauses' lateness, whose p99 past loopLateLimit is logged.
  std::chrono::nanoseconds loopWindow = std::chrono::seconds(10);
  std::chrono::nanoseconds loopLateLimit = std::chrono::milliseconds(50);
};

}  // namespace uvivi
