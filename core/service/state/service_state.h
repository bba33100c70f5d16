// The settings and process-wide state of the service. One ServiceState is
// created by the process entry (tests build their own) and handed down to
// every subsystem; nothing else is process-wide.
//
// Members are grouped by how they are synchronised: constant after start-up
// (settings, timings, template sets), synchronised by themselves (atomics,
// counters, logger, random source), owned by the event loop (signals, slots,
// the run lock and what it guards: touched on the loop's thread only), or
// guarded by the named mutex (values that HTTP requests and tests read from
// other threads). simMutex is the outermost lock; while any of the small
// locks is held no other lock is taken, and none is held across a wait.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>

#include "core/service/common/async_mutex.h"
#include "core/service/common/event_loop.h"
#include "core/service/common/logger.h"
#include "core/service/common/mutex.h"
#include "core/service/common/random.h"
#include "core/service/common/start_signal.h"
#include "core/service/common/stop_signal.h"
#include "core/service/common/task_counter.h"
#include "core/service/common/task_group.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/common/truck_slots.h"
#include "core/service/datafiles/event_templates.h"
#include "core/service/state/fleet_view.h"
#include "core/service/state/metrics.h"
#include "core/service/state/numbering.h"
#include "core/service/state/speed.h"

namespace uvivi {

struct Settings {
  std::string mqttHost = "127.0.0.1";
  int mqttPort = 1883;
  std::string mqttTopic = "vehicle/sim/data";
  std::string eventMQTTTopic = "vehicle/sim/event";
  std::string alarmMQTTTopic = "vehicle/sim/alarm";
  std::string clientID = "DevUviviService";
  std::string username = "brok_demo";
  std::string password = "brok_demo";
  std::string routeFile1 = "./data/route_G7MainLine.json";
  std::string routeFile2 = "./data/route_CoalMineToPort3.json";
  int64_t maxConcurrentTrucks = 118;
  int64_t maxTotalTrucks = 118;
  bool logRecords = true;  // the line of every published telemetry record
  std::optional<uint64_t> seed;  // of every random draw; the start-up time when absent
  int listenPort = 8201;
  // HTTP connections open at once; 0 for the default, derived from the
  // limit of open files.
  int64_t maxHttpConnections = 0;
  // When set, every endpoint but /map asks for "Authorization: Bearer <token>".
  std::string apiToken;
};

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
};

class ServiceState {
 public:
  explicit ServiceState(Logger::Mode logMode = Logger::Mode::kStderr, Timings t = Timings{})
      : timings(t), log(logMode) {}
  // Ends the loop first: the work still on it refers to everything below.
  ~ServiceState() { loop.shutdown(); }
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // --- The event loop that carries every truck, launcher, timer and publish
  // task. First, so that everything else can be bound to it.
  EventLoop loop;

  // --- Constant after start-up.
  Settings settings;
  Timings timings;
  EventTemplateSet allEventsRoute1;
  EventTemplateSet allEventsRoute2;
  EventTemplateSet allEventsAlarm;

  // --- Synchronised by themselves.
  Logger log;
  RandomSource random;
  // The run's concurrent work, each kind counted apart: a stop waits for
  // the trucks, the end of a test for the rest.
  TaskGroup truckTasks{loop.executor(), log, "任务异常结束"};    // truck tasks launched and not yet ended
  TaskGroup runTasks{loop.executor(), log, "任务异常结束"};      // launchers and end-of-run timers
  TaskGroup publishTasks{loop.executor(), log, "任务异常结束"};  // event and alarm publish tasks
  TaskCounter brokerClients{loop.executor()};                    // broker clients not yet torn down
  std::atomic<bool> isRunning{false};  // stores only under activeTrucksMutex
  TruckNumbering numbering;
  Metrics metrics;
  FleetView fleet;
  SpeedControl speed{loop.executor()};

  // --- Owned by the event loop.
  TruckSlots truckSlots{loop.executor(), settings.maxConcurrentTrucks};
  StartSignal route1Raise{loop.executor()};
  AsyncMutex simMutex{loop.executor()};  // outermost: serialises start, stop and close of a run
  StopSignalPtr stopSignal;      // under simMutex

  // --- Guarded by the named mutex.
  Mutex grantedMutex;
  // The trucks the run granted so far, by route (0 route1, 1 route2).
  std::array<int64_t, 2> trucksGranted GUARDED_BY(grantedMutex){};

  Mutex activeTrucksMutex;
  int64_t activeTrucks GUARDED_BY(activeTrucksMutex) = 0;

  Mutex coalMutex;
  double totalCoalAtPoint1 GUARDED_BY(coalMutex) = 2000000;
  double totalCoalAtPoint2 GUARDED_BY(coalMutex) = 0;

  struct CoalTotals {
    double point1;
    double point2;
  };
  CoalTotals readCoalTotals() EXCLUDES(coalMutex) {
    MutexLock lock(coalMutex);
    return {totalCoalAtPoint1, totalCoalAtPoint2};
  }
};

}  // namespace uvivi
