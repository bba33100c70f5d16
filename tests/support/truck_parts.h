// The parts that a truck task uses, built for a test without the rest of
// the service: the test's short timings, a capturing log and the default
// topics. context() hands them to a truck as a run would.
#pragma once

#include <memory>
#include <string>

#include "core/service/broker/mqtt_client.h"
#include "core/service/loop/event_loop.h"
#include "core/service/logging/logger.h"
#include "core/service/loop/start_signal.h"
#include "core/service/loop/task_counter.h"
#include "core/service/loop/task_group.h"
#include "core/service/state/fleet_stock.h"
#include "core/service/state/fleet_view.h"
#include "core/service/state/metrics.h"
#include "core/service/state/numbering.h"
#include "core/service/state/speed.h"
#include "core/service/state/truck_slots.h"
#include "core/service/truck/truck_context.h"
#include "tests/support/captured_log.h"
#include "tests/support/fast_timings.h"

namespace uvivi::testing {

struct TruckParts {
  explicit TruckParts(Timings t = fastTimings()) : timings(t) {}
  // Ends the loop first: the work still on it refers to the parts.
  ~TruckParts() { loop.shutdown(); }
  TruckParts(const TruckParts&) = delete;
  TruckParts& operator=(const TruckParts&) = delete;

  EventLoop loop;
  Timings timings;
  EventTemplates templates;
  TopicTexts topics = defaultTopics();
  bool logRecords = true;
  CapturedLog captured;
  Logger log{captured};
  TaskGroup truckTasks{loop.executor(), log, "任务异常结束"};
  TaskGroup publishTasks{loop.executor(), log, "任务异常结束"};
  TaskCounter brokerClients{loop.executor()};
  Metrics metrics;
  TruckNumbering numbering;
  FleetStock stock;
  FleetView fleet;
  SpeedControl speed{loop.executor()};
  TruckSlots truckSlots{118};
  std::shared_ptr<TruckConnector> connector;  // none: the truck's client is shared
  std::shared_ptr<ArrivalListener> arrivals;  // none: arrivals launch nothing
  bool scalePreparation = false;

  TelemetryContext telemetry() { return {log, logRecords, timings, speed, &metrics}; }
  EventContext events() {
    return {log, timings, templates, publishTasks, scalePreparation ? &speed : nullptr, &metrics, logRecords};
  }
  std::shared_ptr<const TruckContext> context() {
    return std::make_shared<const TruckContext>(
        TruckContext{telemetry(), events(), topics, stock, fleet, numbering, truckSlots, truckTasks, connector, arrivals});
  }

  // A client of the broker at `host`:1883, counted in `metrics`.
  Result<PublisherPtr> connect(const std::string& host) {
    BrokerOptions options;
    options.host = host;
    options.clientId = "DevUviviService_test";
    options.connectTimeout = timings.connectTimeout;
    options.metrics = &metrics;
    auto client = loop.run(MqttClient::connect(loop.executor(), options, log, brokerClients));
    if (!client.ok()) return client.error();
    return PublisherPtr(std::move(client).value());
  }
};

}  // namespace uvivi::testing
