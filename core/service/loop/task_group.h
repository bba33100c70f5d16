// The one place where concurrent work is started and counted: a group of
// coroutines on one executor. A task counts from the moment it is spawned
// (so that a wait that begins right after sees it) until its frame is gone,
// however it ends: by returning, by an exception (logged once as
// "<exceptionLine>: <what>"), or destroyed unfinished with its loop. The
// body begins after the spawner's current step, as a thread would.
//
// spawn() on the group's executor; count() and waitFor() from any thread,
// wait() on the executor's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/service/loop/event_loop.h"
#include "core/service/logging/logger.h"
#include "core/service/loop/task_counter.h"

namespace uvivi {

class TaskGroup {
 public:
  TaskGroup(Executor executor, Logger& log, std::string exceptionLine)
      : executor_(executor), log_(log), exceptionLine_(std::move(exceptionLine)), counter_(executor) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(Task<void> body);

  int64_t count() const { return counter_.count(); }
  // Loop only: waits until no task of the group is left.
  Task<void> wait() { return counter_.wait(); }
  // Not on the loop: the same, at most `timeout`.
  bool waitFor(std::chrono::milliseconds timeout) { return counter_.waitFor(timeout); }

 private:
  Task<void> counted(Task<void> body);

  const Executor executor_;
  Logger& log_;
  const std::string exceptionLine_;
  TaskCounter counter_;
};

}  // namespace uvivi
