#include "core/service/record/truck.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "core/service/state/service_state.h"

namespace uvivi {
namespace {

TEST(TruckTest, NewTruckHasFixedValuesAndEmptyIdentity) {
  auto route = std::make_shared<const RouteList>(RouteList{{1, 2, 0}, {3, 4, 0}});
  auto t = newTruck(5, route, nullptr, 35.5, "route2", "C9", "王五");
  EXPECT_EQ(t->ID, 5);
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
  EXPECT_TRUE(t->VIN.empty());
  EXPECT_TRUE(t->OrderID.empty());
  EXPECT_TRUE(t->Waybill.empty());
}

TEST(TruckTest, IdentifiersStartAtTheirFirstValuesAndKeepCounting) {
  ServiceState state(Logger::Mode::kCapture);
  EXPECT_EQ(getNextTruckID(state), 1);
  EXPECT_EQ(getNextTruckID(state), 2);
  EXPECT_EQ(generateWaybill(state, "A"), "PAC000000002");
  EXPECT_EQ(generateWaybill(state, "B"), "PAC000000003");  // the order number does not enter it
  EXPECT_EQ(generateFixedVIN(state), "LHGCM82633A000002");
  state.waybillCounter = 9999999999;
  EXPECT_EQ(generateWaybill(state, "A"), "PAC10000000000");
  state.vinCounter = 999999;
  EXPECT_EQ(generateFixedVIN(state), "LHGCM82633A1000000");
}

TEST(TruckTest, ConcurrentCallersGetDistinctConsecutiveIds) {
  ServiceState state(Logger::Mode::kCapture);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<int64_t> ids;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        const int64_t id = getNextTruckID(state);
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 4000u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 4000);
}

}  // namespace
}  // namespace uvivi
