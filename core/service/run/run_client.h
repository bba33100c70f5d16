// The broker connections of a run, made from the settings: one client that
// the run's trucks share, or, with "connection": "per_truck", a connector
// that gives every truck a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/common/result.h"
#include "core/service/run/run_parts.h"
#include "core/service/truck/truck_connector.h"

namespace uvivi {

// Creates and connects the client of a run: the broker and credentials of
// the settings, client identifier "DevUviviService_<n>" with n uniform in
// [0, 100000), counted in the parts' metrics. Fails with
// "无法连接MQTT: <host>:<port>: <reason>". Loop only.
Task<Result<PublisherPtr>> createMqttClient(RunParts parts);

// The clients of a run on several loops, one on each of `loops` (the run's
// own first), connected one after the other: client identifiers
// "DevUviviService_<n>-<i>" for loop i (after the shard's "-<shard>"), one
// n for all. Fails as createMqttClient does, for the first that fails.
Task<Result<std::vector<PublisherPtr>>> createMqttClients(RunParts parts, std::vector<Executor> loops);

// The per-truck connector of a run. It first checks the broker as a shared
// run does, with the identity of the truck that will launch first (its
// client id, login and certificate; of the fleet `firstFleet`), closes that connection again, and
// fails as createMqttClient does. It then gives connections while they fit
// in the open-file limit beside the reserve of checkOpenFilesFor; a truck
// for which none fits is refused. Loop only.
Task<Result<std::shared_ptr<TruckConnector>>> createTruckConnector(RunParts parts, std::string firstFleet);

// Whether the process may open `connections` more broker connections (the
// client library takes three files each) and still keep an eighth of its
// open-file limit, at least 1024, for HTTP and the rest. Error: "每辆车一个连接需要
// <n> 个文件描述符 (每个连接 3 个), 但只剩 <m> 个可用 (打开文件上限 <limit>)".
Status checkOpenFilesFor(int64_t connections);

}  // namespace uvivi
