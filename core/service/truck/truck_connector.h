// Where a truck gets a broker connection of its own, when the run gives each
// truck one: asked once the truck's identity is complete, since its client
// id, topics and Last Will may name its VIN.
#pragma once

#include "core/service/broker/publisher.h"
#include "core/service/loop/event_loop.h"
#include "core/service/loop/stop_signal.h"
#include "core/service/record/truck.h"

namespace uvivi {

class TruckConnector {
 public:
  virtual ~TruckConnector() = default;
  // The truck's connection, opened at the connector's pace: a connection
  // that the broker does not accept keeps trying, and the truck's
  // publications fail meanwhile. None when the truck may not have one (no
  // room for it in the open-file limit): the truck does not take the road.
  // A stop of the run ends the wait for it at once. Loop only.
  virtual Task<PublisherPtr> connect(const Truck& t, StopSignalPtr stop) = 0;
};

}  // namespace uvivi
