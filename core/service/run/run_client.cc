/*
 * Opens the broker connections of a run from the service settings. Options common to every
 * connection are built first; each path then adds its own identifier and login and, for a truck's
 * own connection, a will, pacing and stop handling. A failed shared or test connection goes back
 * to the caller as an error. A failed truck connection instead becomes a publisher that fails, so
 * the truck gets a publisher either way. A separate check compares the file descriptors a fleet
 * needs with those the process has left.
 */
#include "core/service/run/run_client.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/run/service_state.h"
#include "core/service/text/placeholders.h"

namespace uvivi {
namespace {

// What every connection of the settings has in common.
BrokerOptions commonOptions(ServiceState& state) {
  BrokerOptions options;
  options.host = state.settings.mqttHost;
  options.port = state.settings.mqttPort;
  options.username = state.settings.username;
  options.password = state.settings.password;
  options.connectTimeout = state.timings.connectTimeout;
  options.metrics = &state.metrics;
  options.tls = state.brokerTls;
  options.mqtt5 = state.settings.mqtt5;
  // User properties exist only in MQTT 5, so an older protocol version carries none, the
  // "simulated" marker included.
  if (options.mqtt5) {
    options.userProperties.emplace_back("simulated", "true");
    for (const auto& property : state.settings.userProperties) options.userProperties.push_back(property);
  }
  options.qos = state.settings.qos;
  options.maxInflight = state.settings.maxInflight;
  return options;
}

// The login of truck `truckId` when the settings list several: the list in
// truck-id order, from the start again when it is shorter than the fleet.
void useCredentialOf(const ServiceState& state, int64_t truckId, BrokerOptions& options) {
  const auto& credentials = state.settings.credentials;
  if (credentials.empty()) return;
  // Ids count from 1. With three credentials, trucks 1, 2 and 3 take entries 0, 1 and 2, and truck
  // 4 takes entry 0 again.
  const size_t index = static_cast<size_t>(truckId - 1) % credentials.size();
  options.username = credentials[index].username;
  options.password = credentials[index].password;
  // An entry without a TLS context of its own keeps the common one.
  if (index < state.credentialTls.size()) options.tls = state.credentialTls[index];
}

Error connectError(const BrokerOptions& options, const Error& reason) {
  return Error(fmt::format("无法连接MQTT: {}: {}", hostPortText(options.host, options.port), reason.message()));
}

// Copies the common options once and adapts a fresh copy for each truck. It holds the state by
// reference, so the state must outlive it. All connections share one pacer, so connectRate limits
// the fleet as a whole and not each truck.
class PerTruckConnector : public TruckConnector {
 public:
  explicit PerTruckConnector(ServiceState& state)
      : state_(state), base_(commonOptions(state)), pacer_(std::make_shared<RatePacer>(state.settings.connectRate)) {}

  Task<PublisherPtr> connect(const Truck& t, StopSignalPtr stop) override {
    const Settings& settings = state_.settings;
    // newTruck leaves the VIN empty, so it must be set before this call if a template uses it.
    const PlaceholderValues values{t.VIN, t.ID, t.RouteName};
    BrokerOptions options = base_;
    // A broker drops the older of two clients with the same identifier, so the template must give
    // each truck a different text.
    options.clientId = fillPlaceholders(settings.clientIdTemplate, values);
    useCredentialOf(state_, t.ID, options);
    if (settings.will) {
      options.will = BrokerOptions::Will{fillPlaceholders(settings.will->topic, values),
                                         fillPlaceholders(settings.will->payload, values), settings.will->retain,
                                         settings.qos[static_cast<size_t>(TopicKind::kEvent)]};
    }
    options.logPrefix = fmt::format("卡车 {} ", t.ID);
    options.keepTrying = true;
    options.pacer = pacer_;
    // The record is const here, but its random stream is mutable: this draw advances it and so
    // shifts the truck's later draws.
    options.jitterSeed = t.random.bits();
    options.abandonOn = stop;
    // The weak pointer lets the callback run after the truck has gone without keeping its view
    // alive.
    options.onLink = [view = std::weak_ptr<TruckView>(t.view)](bool up) {
      if (auto v = view.lock()) v->setConnection(up ? "connected" : "reconnecting");
    };
    // Set before connecting: written afterwards, it could overwrite a "connected" that onLink had
    // already reported.
    t.view->setConnection("connecting");
    auto client = co_await MqttClient::connect(state_.loop.executor(), options, state_.log, state_.brokerClients);
    if (client.ok()) co_return PublisherPtr(std::move(client).value());
    // A stop of the run, or what keeps a client from being made at all (a
    // host that cannot be looked up), comes here: every publication fails.
    const Error failed = connectError(options, client.error());
    // After a stop the failure is expected and stays out of the log, though the view still shows
    // "failed".
    if (!stop->fired()) state_.log.logf("卡车 {} {}", t.ID, failed.message());
    t.view->setConnection("failed");
    co_return std::make_shared<FailingPublisher>(failed.message());
  }

 private:
  ServiceState& state_;
  const BrokerOptions base_;
  const std::shared_ptr<RatePacer> pacer_;
};

// "DevUviviService_<n>", n uniform in [0, 100000); on one of several shards
// with "-<shard>" after it, since shards that share a seed draw the same n
// and a broker lets only one client hold an identifier.
std::string runClientId(ServiceState& state) {
  const Settings& s = state.settings;
  std::string id = fmt::format("{}_{}", s.clientID, state.random.intn(100000));
  if (s.shardCount > 1) id += fmt::format("-{}", s.shardIndex);
  return id;
}

}  // namespace

Task<Result<PublisherPtr>> createMQTTClient(ServiceState& state) {
  BrokerOptions options = commonOptions(state);
  options.clientId = runClientId(state);
  auto client = co_await MqttClient::connect(state.loop.executor(), options, state.log, state.brokerClients);
  if (!client.ok()) co_return connectError(options, client.error());
  co_return PublisherPtr(std::move(client).value());
}

Task<Result<std::shared_ptr<TruckConnector>>> createTruckConnector(ServiceState& state) {
  BrokerOptions check = commonOptions(state);
  check.clientId = runClientId(state);
  // Only the first login is tried here; a bad later entry shows when its truck connects.
  useCredentialOf(state, /*truckId=*/1, check);
  auto client = co_await MqttClient::connect(state.loop.executor(), check, state.log, state.brokerClients);
  if (!client.ok()) co_return connectError(check, client.error());
  co_return std::shared_ptr<TruckConnector>(std::make_shared<PerTruckConnector>(state));
}

Status checkOpenFilesFor(int64_t connections) {
  constexpr int64_t kFilesPerConnection = 3;  // the socket and the library's own socket pair
  rlimit limit{};
  // An unlimited or unreadable limit passes the check.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const auto files = static_cast<int64_t>(limit.rlim_cur);
  std::error_code ec;
  int64_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++open;
  }
  // With a limit of 65536 and 536 files open, the reserve is 8192 and 56808 remain, enough for
  // 18936 connections. With a limit of 1024 the reserve takes everything, so even one connection
  // is refused.
  const int64_t reserve = std::max<int64_t>(1024, files / 8);
  const int64_t available = std::max<int64_t>(0, files - open - reserve);
  const int64_t needed = connections * kFilesPerConnection;
  if (needed <= available) return {};
  return Error(fmt::format("每辆车一个连接需要 {} 个文件描述符 (每个连接 {} 个), 但只剩 {} 个可用 (打开文件上限 {})", needed,
                           kFilesPerConnection, available, files));
}

}  // namespace uvivi
