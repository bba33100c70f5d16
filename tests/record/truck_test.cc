/*
 * Checks that newTruck carries its arguments into the record, fills the vehicle and status fields
 * with fixed values and leaves the identity fields empty.
 */
#include "core/service/record/truck.h"

#include <gtest/gtest.h>


namespace uvivi {
namespace {

TEST(TruckTest, NewTruckHasFixedValuesAndEmptyIdentity) {
  auto route = std::make_shared<const RouteList>(RouteList{{1, 2, 0}, {3, 4, 0}});
  auto t = newTruck(5, route, nullptr, 35.5, "route2", "C9", "王五");
  EXPECT_EQ(t->Id, 5);
  // Comparing shared pointers compares addresses, so the truck must hold the caller's route
  // itself, not a copy.
  EXPECT_EQ(t->Route, route);
  EXPECT_EQ(t->LoadWeight, 35.5);
  EXPECT_EQ(t->RouteName, "route2");
  EXPECT_EQ(t->CoalPickupOrder, "C9");
  EXPECT_EQ(t->DriverName, "王五");
  EXPECT_EQ(t->PhoneNumber, "13600001111");
  EXPECT_EQ(t->CarPlate, "蒙K123ER");
  EXPECT_EQ(t->Mileage, 100.0);
  EXPECT_EQ(t->Speed, 60.0);
  EXPECT_EQ(t->Location, "北京");
  EXPECT_EQ(t->VehicleStatus, "ACC正常");
  EXPECT_TRUE(t->Vin.empty());
  EXPECT_TRUE(t->OrderId.empty());
  EXPECT_TRUE(t->Waybill.empty());
}

}  // namespace
}  // namespace uvivi
