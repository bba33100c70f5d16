#include "core/service/run/run_client.h"

#include <fmt/format.h>

#include "core/service/broker/mqtt_client.h"
#include "core/service/run/service_state.h"

namespace uvivi {

Task<Result<PublisherPtr>> createMQTTClient(ServiceState& state) {
  BrokerOptions options;
  options.host = state.settings.mqttHost;
  options.port = state.settings.mqttPort;
  options.username = state.settings.username;
  options.password = state.settings.password;
  options.clientId = fmt::format("{}_{}", state.settings.clientID, state.random.intn(100000));
  options.connectTimeout = state.timings.connectTimeout;
  options.metrics = &state.metrics;
  options.tls = state.brokerTls;
  options.mqtt5 = state.settings.mqtt5;
  if (options.mqtt5) {
    options.userProperties.emplace_back("simulated", "true");
    for (const auto& property : state.settings.userProperties) options.userProperties.push_back(property);
  }
  options.qos = state.settings.qos;
  options.maxInflight = state.settings.maxInflight;
  auto client = co_await MqttClient::connect(state.loop.executor(), options, state.log, state.brokerClients);
  if (!client.ok()) {
    co_return Error(
        fmt::format("无法连接MQTT: {}: {}", hostPortText(options.host, options.port), client.error().message()));
  }
  co_return PublisherPtr(std::move(client).value());
}

}  // namespace uvivi
