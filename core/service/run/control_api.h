// What the control endpoints ask of the run, and nothing else: start, stop,
// speed and status. The run controller is its implementation; the
// endpoints are bound to this interface, so that they see no other part of
// the service.
#pragma once

#include "core/service/common/result.h"
#include "core/service/loop/event_loop.h"
#include "core/service/run/simulation_params.h"

namespace uvivi {

// The figures of GET /allStatus.
struct RunStatus {
  bool running = false;
  double point1Coal = 0;
  double point2Coal = 0;
  double speedMultiplier = 1;
};

class ControlApi {
 public:
  virtual ~ControlApi() = default;

  // From any thread but the service loop's: the start (or the stop) runs on
  // the service's loop, which logs its outcome ("启动模拟失败: <reason>" or
  // "模拟已启动"; "模拟已停止") in the step that ends it, and the caller
  // waits for it without holding a thread. The errors are the start's.
  virtual Task<Status> start(SimulationParams params) = 0;
  virtual Task<void> stop() = 0;

  // From any thread.
  virtual void setSpeed(double multiplier) = 0;
  virtual RunStatus status() const = 0;
};

}  // namespace uvivi
