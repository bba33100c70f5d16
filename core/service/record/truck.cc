#include "core/service/record/truck.h"

#include <fmt/format.h>

#include "core/service/state/service_state.h"

namespace uvivi {

std::unique_ptr<Truck> newTruck(int64_t id, std::shared_ptr<const RouteList> route, PublisherPtr client,
                                double loadWeight, std::string routeName, std::string coalPickupOrder,
                                std::string driverName) {
  auto t = std::make_unique<Truck>();
  t->ID = id;
  t->Route = std::move(route);
  t->MQTTClient = std::move(client);
  t->LoadWeight = loadWeight;
  t->RouteName = std::move(routeName);
  t->CoalPickupOrder = std::move(coalPickupOrder);
  t->DriverName = std::move(driverName);
  t->view = std::make_shared<TruckView>(id, t->RouteName);
  return t;
}

int64_t getNextTruckID(ServiceState& state) {
  MutexLock lock(state.truckIDMutex);
  return ++state.currentTruckID;
}

std::string generateWaybill(ServiceState& state, const std::string& /*mainOrder*/) {
  const int64_t current = state.waybillCounter.fetch_add(1) + 1;
  return fmt::format("PAC{:09d}", current);
}

std::string generateFixedVIN(ServiceState& state) {
  const int64_t current = state.vinCounter.fetch_add(1) + 1;
  return fmt::format("LHGCM82633A{:06d}", current);
}

}  // namespace uvivi
