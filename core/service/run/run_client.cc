#include "core/service/run/run_client.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string_view>
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/text/placeholders.h"

namespace uvivi {
namespace {

constexpr int64_t kFilesPerConnection = 3;  // the socket and the library's own socket pair

// The open-file limit (-1: none) and the files that may still be opened
// while an eighth of it, at least 1024, stays for HTTP and the rest.
struct OpenFiles {
  int64_t limit = -1;
  int64_t available = 0;
};

OpenFiles openFilesLeft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const auto files = static_cast<int64_t>(limit.rlim_cur);
  std::error_code ec;
  int64_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++open;
  }
  const int64_t reserve = std::max<int64_t>(1024, files / 8);
  return OpenFiles{files, std::max<int64_t>(0, files - open - reserve)};
}

// What every connection of the settings has in common.
BrokerOptions commonOptions(const RunParts& parts) {
  BrokerOptions options;
  options.host = parts.settings.mqttHost;
  options.port = parts.settings.mqttPort;
  options.username = parts.settings.username;
  options.password = parts.settings.password;
  options.connectTimeout = parts.timings.connectTimeout;
  options.metrics = &parts.metrics;
  options.tls = parts.tls.of(0);
  options.mqtt5 = parts.settings.mqtt5;
  if (options.mqtt5) {
    options.userProperties.emplace_back("simulated", "true");
    for (const auto& property : parts.settings.userProperties) options.userProperties.push_back(property);
  }
  options.qos = parts.settings.qos;
  options.maxInflight = parts.settings.maxInflight;
  options.maxPacketBytes = static_cast<size_t>(parts.settings.maxPacketBytes);
  options.oversizeLogged = std::make_shared<std::array<std::atomic<bool>, topicKinds>>();
  return options;
}

// The `host`-th broker address (the one host, or one of the settings'
// hosts) with its TLS context for `credential`.
void useHost(const RunParts& parts, size_t host, std::optional<size_t> credential, BrokerOptions& options) {
  const std::vector<Settings::BrokerAddress> addresses = brokerAddresses(parts.settings);
  const Settings::BrokerAddress& address = addresses[host % addresses.size()];
  options.host = address.host;
  options.port = address.port;
  options.tls = parts.tls.of(host % addresses.size(), credential);
}

// The login of truck `truckId` when the settings list several: the list in
// truck-id order, from the start again when it is shorter than the fleet;
// and its broker, the hosts in truck-id order too.
void useCredentialOf(const RunParts& parts, int64_t truckId, BrokerOptions& options) {
  const auto& credentials = parts.settings.credentials;
  std::optional<size_t> index;
  if (!credentials.empty()) {
    index = static_cast<size_t>(truckId - 1) % credentials.size();
    options.username = credentials[*index].username;
    options.password = credentials[*index].password;
  }
  useHost(parts, static_cast<size_t>(truckId - 1), index, options);
}

Error connectError(const BrokerOptions& options, const Error& reason) {
  return Error(fmt::format("无法连接MQTT: {}: {}", hostPortText(options.host, options.port), reason.message()));
}

// The options of truck `truckId`'s own connection, for its identity.
BrokerOptions deviceOptions(const RunParts& parts, const BrokerOptions& base, const PlaceholderValues& values) {
  BrokerOptions options = base;
  options.clientId = fillPlaceholders(parts.settings.clientIdTemplate, values);
  useCredentialOf(parts, values.id, options);
  // Truck k leaves from the (k − 1)-th source address, in turn.
  if (const auto& sources = parts.settings.sourceAddresses; !sources.empty()) {
    options.bindAddress = sources[static_cast<size_t>(values.id - 1) % sources.size()];
  }
  return options;
}

class PerTruckConnector : public TruckConnector {
 public:
  // `files`: what the open-file limit leaves for the run's connections.
  PerTruckConnector(const RunParts& parts, OpenFiles files)
      : parts_(parts),
        base_(commonOptions(parts)),
        pacer_(std::make_shared<RatePacer>(parts.settings.connectRate)),
        window_(parts.settings.connectWindow > 0 ? std::make_shared<SharedSemaphore>(parts.settings.connectWindow)
                                                 : nullptr),
        fileLimit_(files.limit),
        room_(files.limit < 0 ? std::numeric_limits<int64_t>::max() : files.available / kFilesPerConnection) {}

  Task<PublisherPtr> connect(const Truck& t, StopSignalPtr stop) override {
    if (!takeRoom()) {
      refuse(t);
      co_return nullptr;
    }
    const Settings& settings = parts_.settings;
    const PlaceholderValues values{t.Vin, t.Id, t.RouteName};
    BrokerOptions options = deviceOptions(parts_, base_, values);
    if (settings.will) {
      options.will = BrokerOptions::Will{fillPlaceholders(settings.will->topic, values),
                                         fillPlaceholders(settings.will->payload, values), settings.will->retain,
                                         settings.qos[static_cast<size_t>(TopicKind::kEvent)]};
    }
    options.logPrefix = fmt::format("卡车 {} ", t.Id);
    options.keepTrying = true;
    options.pacer = pacer_;
    options.connectWindow = window_;
    options.jitterSeed = t.random.bits();
    options.abandonOn = stop;
    options.onLink = [view = std::weak_ptr<TruckView>(t.view)](bool up) {
      if (auto v = view.lock()) v->setConnection(up ? "connected" : "reconnecting");
    };
    t.view->setConnection("connecting");
    // The connection lives on the truck's own loop.
    const auto here = co_await asio::this_coro::executor;
    const Executor* loop = here.target<Executor>();
    auto client = co_await MqttClient::connect(loop ? *loop : parts_.loop.executor(), options, parts_.log,
                                               parts_.brokerClients);
    if (client.ok()) co_return PublisherPtr(std::move(client).value());
    // A stop of the run, or what keeps a client from being made at all (a
    // host that cannot be looked up), comes here: every publication fails.
    const Error failed = connectError(options, client.error());
    if (!stop->fired()) parts_.log.logf(LogLevel::kWarn, logFieldsOf(t), "卡车 {} {}", t.Id, failed.message());
    t.view->setConnection("failed");
    co_return std::make_shared<FailingPublisher>(failed.message(), &parts_.metrics);
  }

 private:
  // A connection of the run's room, kept for the rest of the run.
  bool takeRoom() {
    if (room_.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
    room_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  // One line for the run's first refused truck; every one is counted.
  void refuse(const Truck& t) {
    parts_.metrics.trucksRefusedOpenFiles.fetch_add(1, std::memory_order_relaxed);
    t.view->setConnection("refused");
    if (refusedBefore_.exchange(true, std::memory_order_relaxed)) return;
    parts_.log.logf(LogLevel::kWarn, logFieldsOf(t),
                    "卡车 {} 不上路: 打开文件上限 {} 只容得下本次运行的 {} 个车辆连接, 之后的车辆同样不上路 "
                    "(计入 uvivi_trucks_refused_open_files_total)",
                    t.Id, fileLimit_, given());
  }

  int64_t given() const { return initialRoom_ - room_.load(std::memory_order_relaxed); }

  const RunParts parts_;  // references, copied: the connector may outlive the caller's set
  const BrokerOptions base_;
  const std::shared_ptr<RatePacer> pacer_;
  const std::shared_ptr<SharedSemaphore> window_;  // none without a connect window
  const int64_t fileLimit_;  // -1: none (nothing is then refused)
  std::atomic<int64_t> room_;
  const int64_t initialRoom_ = room_.load();
  std::atomic<bool> refusedBefore_{false};
};

// "DevUviviService_<n>", n uniform in [0, 100000); on one of several shards
// with "-<shard>" after it, since shards that share a seed draw the same n
// and a broker lets only one client hold an identifier.
std::string runClientId(const RunParts& parts) {
  const Settings& s = parts.settings;
  std::string id = fmt::format("{}_{}", s.clientId, parts.random.below(100000));
  if (s.shardCount > 1) id += fmt::format("-{}", s.shardIndex);
  return id;
}

// MqttClient::connect on the loop of the client, its result in an optional
// (what crosses from one loop to another must have a default value).
Task<std::optional<Result<std::shared_ptr<MqttClient>>>> connectOn(Executor loop, BrokerOptions options, Logger& log,
                                                                   TaskCounter& live) {
  std::optional<Result<std::shared_ptr<MqttClient>>> out(co_await MqttClient::connect(loop, std::move(options), log, live));
  co_return out;
}

}  // namespace

Task<Result<PublisherPtr>> createMqttClient(RunParts parts) {
  // A named vector: GCC 12 mishandles temporaries of class type in a
  // co_await expression.
  std::vector<Executor> loops{parts.loop.executor()};
  auto clients = co_await createMqttClients(parts, std::move(loops));
  if (!clients.ok()) co_return clients.error();
  co_return clients.value().front();
}

Task<Result<std::vector<PublisherPtr>>> createMqttClients(RunParts parts, std::vector<Executor> loops) {
  assertOnLoop(parts.loop.executor());
  const std::string id = runClientId(parts);
  std::vector<PublisherPtr> clients;
  for (size_t i = 0; i < loops.size(); ++i) {
    BrokerOptions options = commonOptions(parts);
    options.clientId = loops.size() > 1 ? fmt::format("{}-{}", id, i) : id;
    useHost(parts, i, std::nullopt, options);
    const auto& sources = parts.settings.sourceAddresses;
    if (!sources.empty()) options.bindAddress = sources[i % sources.size()];
    // On the client's own loop, whose thread drives it from its first step.
    auto connecting = connectOn(loops[i], options, parts.log, parts.brokerClients);
    std::optional<Result<std::shared_ptr<MqttClient>>> connected;
    if (loops[i] == parts.loop.executor()) {
      connected = co_await std::move(connecting);
    } else {
      connected = co_await asio::co_spawn(loops[i], std::move(connecting), asio::use_awaitable);
    }
    auto client = std::move(*connected);
    // The clients made so far go with the vector.
    if (!client.ok()) co_return connectError(options, client.error());
    clients.push_back(PublisherPtr(std::move(client).value()));
  }
  co_return clients;
}

Task<Result<std::shared_ptr<TruckConnector>>> createTruckConnector(RunParts parts, std::string firstFleet) {
  assertOnLoop(parts.loop.executor());
  {
    // The identity of the truck that launches first: the broker sees no
    // client id, login or certificate that no truck has. With the nodes of
    // a cluster every one is checked, one after the other, since the trucks
    // use them all. The connections are closed again before that truck
    // connects.
    const auto& credentials = parts.settings.credentials;
    const int64_t firstId = parts.numbering.peekTruckId();
    const std::optional<size_t> credential =
        credentials.empty() ? std::nullopt : std::optional<size_t>(static_cast<size_t>(firstId - 1) % credentials.size());
    const std::string vin = parts.numbering.peekVin();  // named: the values only view it
    const PlaceholderValues first{vin, firstId, firstFleet};
    std::vector<std::shared_ptr<MqttClient>> checked;
    for (size_t h = 0; h < std::max<size_t>(1, parts.settings.hosts.size()); ++h) {
      BrokerOptions check = deviceOptions(parts, commonOptions(parts), first);
      useHost(parts, static_cast<size_t>(firstId - 1) + h, credential, check);
      auto client = co_await MqttClient::connect(parts.loop.executor(), check, parts.log, parts.brokerClients);
      if (!client.ok()) co_return connectError(check, client.error());
      checked.push_back(std::move(client).value());
    }
  }
  co_return std::shared_ptr<TruckConnector>(std::make_shared<PerTruckConnector>(parts, openFilesLeft()));
}

Status checkOpenFilesFor(int64_t connections) {
  const OpenFiles files = openFilesLeft();
  if (files.limit < 0) return {};
  const int64_t needed = connections * kFilesPerConnection;
  if (needed <= files.available) return {};
  return Error(fmt::format("每辆车一个连接需要 {} 个文件描述符 (每个连接 {} 个), 但只剩 {} 个可用 (打开文件上限 {})", needed,
                           kFilesPerConnection, files.available, files.limit));
}

}  // namespace uvivi
