#include "core/service/loop/thread_timing.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace uvivi {

void preferShortSlices() {
  struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's: keep a nice the operator chose
  attr.runtime = 100'000;  // ns: the shortest slice the kernel grants
  ::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

void sleepWithoutSlack() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

}  // namespace uvivi
