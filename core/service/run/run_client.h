// The broker connections of a run, made from the settings: one client that
// the run's trucks share, or, with "connection": "per_truck", a connector
// that gives every truck a connection of its own.
#pragma once

#include <memory>

#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/truck/truck_connector.h"

namespace uvivi {

class ServiceState;

// Creates and connects the client of a run: the broker and credentials of
// the settings, client identifier "DevUviviService_<n>" with n uniform in
// [0, 100000), counted in the state's metrics. Fails with
// "无法连接MQTT: <host>:<port>: <reason>". Loop only.
Task<Result<PublisherPtr>> createMQTTClient(ServiceState& state);

// The per-truck connector of a run. It first checks the broker as a shared
// run does, with a connection of the first credentials that it closes
// again, and fails as createMQTTClient does. Loop only.
Task<Result<std::shared_ptr<TruckConnector>>> createTruckConnector(ServiceState& state);

}  // namespace uvivi
