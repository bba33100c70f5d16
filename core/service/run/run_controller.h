// The run controller: the life of one simulation run.
//
// It owns what a run is: the run lock, the stop signal of the current run,
// the grants of the fleet limits and the task groups of the run's work; it
// is built from the parts of the service that a run uses (RunParts).
//
// startRun admits a start, prepares the run (stop signal, every fleet's
// route, a connected broker client), waits for the start time scaled by the
// speed multiplier, arms the end-of-run timer, grants the trucks of the
// fleets launched at the start within the fleet limits and starts every
// fleet's launcher. It holds the run lock throughout except during the wait
// for the start time, which watches the run's stop signal. stopRun fires
// the stop signal, waits for every truck task and resets the run counters,
// holding the run lock. These are coroutines of the service's event loop;
// the HTTP endpoints reach them through ControlApi, which hands them to the
// loop and waits for them without holding a thread. At most one run exists:
// exactly while the stop signal is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/service/truth/truth_line.h"
#include "core/service/common/result.h"
#include "core/service/loop/async_mutex.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/loop/task_group.h"
#include "core/service/run/control_api.h"
#include "core/service/run/dispatch.h"
#include "core/service/run/run_parts.h"
#include "core/service/run/simulation_params.h"
#include "core/service/state/loop_figures.h"

namespace uvivi {

class RunController final : public ControlApi {
 public:
  // The parts must outlive the controller.
  explicit RunController(RunParts parts);
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // ControlApi.
  Task<Status> start(SimulationParams params) override;
  Task<void> stop() override;
  void setSpeed(double multiplier) override;
  RunStatus status() const override;

  // Loop only. Starts a run. The caller has checked the texts are not
  // empty, TruckCount lies in 1..maxTotalTrucks and Frequency > 0. Errors:
  // "模拟已经在运行中", "开始时间格式错误: <reason>", "结束时间格式错误: <reason>", a
  // route file error, a route of fewer than 2 points, "无法连接MQTT: <reason>", and
  // the first fleet launched at the start finding no room: "无法发车，达到最大总车辆数限制",
  // "无法发车，达到最大并发限制". A failed start leaves no run behind. Returns with
  // no error, launching nothing, when the run was stopped during the wait
  // for its start time or its scaled time window is empty.
  Task<Status> startRun(SimulationParams params);
  // Loop only. Stops the current run and waits for its truck tasks; logs
  // "模拟未在运行中" when there is none.
  Task<void> stopRun();
  // Loop only. Stops the run of `stop` only, if it is still the current one
  // (the end-of-run timer's stop).
  Task<void> stopRunOf(StopSignalPtr stop);

  // Before the first start: trucks also drive on `loop` (the trucks' loop
  // 1, 2, ... in the order added; loop 0 is the parts' own). Each truck
  // lives on one loop, and the loops share nothing but what is guarded.
  void addLoop(EventLoop& loop);
  size_t loops() const { return 1 + moreLoops_.size(); }
  // Before the first start, with several loops: `figures` of loop `loop`
  // (0 the parts' own) are kept from now on, and a loop whose trucks' pauses
  // end late is logged (see LoopFigures). The figures must outlive the
  // loops.
  void watchLoop(size_t loop, LoopFigures& figures);

  // Loop only: the stop signal of the current run (its start may still be
  // waiting); none without a run.
  StopSignalPtr currentRun() const;
  // From any thread: the trucks granted in the current run.
  int64_t trucksGranted() const { return grants_.granted(); }

  // The run's concurrent work, each kind counted apart: a stop waits for
  // the trucks, the end of a test for the rest.
  TaskGroup& truckTasks() { return truckTasks_; }      // truck tasks launched and not yet ended
  TaskGroup& runTasks() { return runTasks_; }          // launchers and end-of-run timers
  TaskGroup& publishTasks() { return publishTasks_; }  // event and alarm publish tasks
  // Not on a loop: the trucks, launchers and publish tasks of every loop
  // have ended, within `timeout` in all.
  bool waitUntilIdle(std::chrono::milliseconds timeout);
  // The truck tasks of every loop, from any thread.
  int64_t truckTaskCount() const;

 private:
  using RunLock = AsyncMutex::Lock;
  struct PreparedRun;

  // The current run's stop signal, reached only with the run lock held.
  StopSignalPtr& currentStop(const RunLock& held);
  Task<Result<PreparedRun>> prepareRun(const RunLock& held, const SimulationParams& params);
  Result<std::vector<int64_t>> grantFleetsAtStart(const RunLock& held, const std::vector<int64_t>& counts);
  void launchRun(const SimulationParams& params, const PreparedRun& prepared, const RunHandles& handles,
                 const ArrivalLaunches& arrivals, const std::vector<int64_t>& granted);
  Error abandonStart(const RunLock& held, const StopSignalPtr& stop, Error error);
  Task<void> closeRun(const RunLock& held);
  // The run's truth, when its start or the settings ask for it: its
  // directory made and its run.json written.
  Result<std::shared_ptr<RunTruth>> openTruth(const SimulationParams& params);
  Task<void> endOfRunTimer(StopSignalPtr stop, int64_t adjustedTotalDuration);
  // A replay's trucks, launched at once; the run stops once each has sent
  // what it recorded.
  Task<void> replayRun(std::shared_ptr<const ReplayPlan> plan, RunHandles handles, SimulationParams params);
  Task<Status> startAndLog(SimulationParams params);
  Task<void> stopAndLog();

  // A loop of trucks beside the parts' own, with the tasks it carries.
  struct TruckLoop {
    TruckLoop(EventLoop& l, size_t speedIndex, Logger& log);
    EventLoop& loop;
    const size_t speedIndex;  // its pauses' index in the speed control
    LoopFigures* figures = nullptr;
    TaskGroup truckTasks;
    TaskGroup publishTasks;
  };

  const RunParts parts_;
  std::vector<std::unique_ptr<TruckLoop>> moreLoops_;  // fixed once the first run starts
  LoopFigures* ownFigures_ = nullptr;                   // of the parts' loop, with several
  AsyncMutex runLock_;       // outermost: serialises start, stop and close of a run
  StopSignalPtr stopSignal_;  // under runLock_ (currentStop)
  std::shared_ptr<RunTruth> truth_;  // of the current run, when it writes one; under runLock_
  FleetGrants grants_;
  TaskGroup truckTasks_;
  TaskGroup runTasks_;
  TaskGroup publishTasks_;
};

}  // namespace uvivi
