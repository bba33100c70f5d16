/*
 * Builds a truck record from the dispatch's values and hands sole ownership to the caller; other
 * fields keep their defaults.
 */
#include "core/service/record/truck.h"

namespace uvivi {

std::unique_ptr<Truck> newTruck(int64_t id, std::shared_ptr<const RouteList> route, PublisherPtr client,
                                double loadWeight, std::string routeName, std::string coalPickupOrder,
                                std::string driverName, size_t fleet) {
  auto t = std::make_unique<Truck>();
  t->Id = id;
  t->Route = std::move(route);
  t->Client = std::move(client);
  t->LoadWeight = loadWeight;
  t->RouteName = std::move(routeName);
  t->Fleet = fleet;
  t->CoalPickupOrder = std::move(coalPickupOrder);
  t->DriverName = std::move(driverName);
  // Reads the name from the record, since the routeName parameter has been moved from by now.
  t->view = std::make_shared<TruckView>(id, t->RouteName, fleet);
  return t;
}

}  // namespace uvivi
