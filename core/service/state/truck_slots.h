// The truck slots: the trucks on the road at once, shared by the trucks of
// every loop. A truck takes a slot before it takes the road (it does not
// watch a stop signal for it) and gives it back when it ends.
#pragma once

#include "core/service/loop/shared_semaphore.h"

namespace uvivi {

class TruckSlots : public SharedSemaphore {
 public:
  using SharedSemaphore::SharedSemaphore;
};

}  // namespace uvivi
