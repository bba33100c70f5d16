// The broker client of a run, made from the settings.
#pragma once

#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"

namespace uvivi {

class ServiceState;

// Creates and connects the client of a run: the broker and credentials of
// the settings, client identifier "DevUviviService_<n>" with n uniform in
// [0, 100000), counted in the state's metrics. Fails with
// "无法连接MQTT: <host>:<port>: <reason>". Loop only.
Task<Result<PublisherPtr>> createMQTTClient(ServiceState& state);

}  // namespace uvivi
