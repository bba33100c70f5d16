// The simulated truck record.
//
// A Truck is created by the fleet dispatch and from then on belongs to its
// truck task, which alone writes it. Route and Client are shared with the
// other trucks of the run and are never changed through the record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/service/broker/publisher.h"
#include "core/service/common/random.h"
#include "core/service/datafiles/route_files.h"
#include "core/service/dynamics/vehicle_dynamics.h"
#include "core/service/faults/device_faults.h"
#include "core/service/logging/logger.h"
#include "core/service/state/fleet_view.h"

namespace uvivi {

inline constexpr std::array<std::string_view, 5> driverNames = {"钱二", "李四", "王五", "赵六", "孙七"};

struct Truck {
  int64_t Id = 0;
  std::string Vin;
  std::string OrderId;
  std::string CoalPickupOrder;
  std::string Waybill;
  std::shared_ptr<const RouteList> Route;
  PublisherPtr Client;
  // Its telemetry, event and alarm topics, placeholders filled in.
  TopicTexts Topics = defaultTopics();
  double LoadWeight = 0;
  std::string RouteName;  // its fleet's name
  size_t Fleet = 0;       // its fleet's index in the fleet list
  std::string VehicleType = "electric";
  std::string DriverName;
  // The truck's own random stream: its driver's name, speeds, event delays
  // and alarm statuses are drawn from it, in the truck's own order.
  mutable RandomSource random;
  std::string PhoneNumber = "13600001111";
  std::string CarPlate = "蒙K123ER";
  double Mileage = 100.0;
  double Speed = 60.0;
  std::string Location = "北京";
  std::string VehicleStatus = "ACC正常";
  int64_t targetPointReachedCount = 0;  // arrivals at the end of the outbound leg
  // The messages it made, as its truth numbers them (also where the record
  // is held const).
  mutable uint64_t truthSeq = 0;
  // What /fleet shows of this truck; listed while its task runs.
  std::shared_ptr<TruckView> view;
  // Under a scenario, the faults it adds to what it sends; none otherwise.
  // The truck task alone uses them, also where it holds the record const.
  std::unique_ptr<DeviceFaults> faults;
  // Under a scenario with dynamics, how it moves and what its pack does,
  // and its route's shape; none otherwise.
  std::unique_ptr<VehicleDynamics> dynamics;
  std::shared_ptr<const RouteGeometry> geometry;
};

// A new truck of the fleet at `fleet` called `routeName`, as the dispatch
// makes it; Vin, OrderId and Waybill are empty.
std::unique_ptr<Truck> newTruck(int64_t id, std::shared_ptr<const RouteList> route, PublisherPtr client,
                                double loadWeight, std::string routeName, std::string coalPickupOrder,
                                std::string driverName, size_t fleet = 0);

// A truck's log line names it by these keys (in the log's JSON form).
inline std::array<LogField, 3> logFieldsOf(const Truck& t) {
  return {LogField("truck", t.Id), LogField("fleet", t.RouteName), LogField("vin", t.Vin)};
}

}  // namespace uvivi
