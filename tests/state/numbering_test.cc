// The numbers handed out to trucks.
#include "core/service/state/numbering.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace uvivi {
namespace {

TEST(TruckNumberingTest, IdentifiersStartAtTheirFirstValuesAndKeepCounting) {
  TruckNumbering numbering;
  EXPECT_EQ(numbering.lastTruckId(), 0);
  EXPECT_EQ(numbering.nextTruckId(), 1);
  EXPECT_EQ(numbering.nextTruckId(), 2);
  EXPECT_EQ(numbering.nextWaybill(), "PAC000000002");
  EXPECT_EQ(numbering.nextWaybill(), "PAC000000003");
  EXPECT_EQ(numbering.nextVin(), "LHGCM82633A000002");
  TruckNumbering late({.waybill = 9999999999, .vin = 999999});
  EXPECT_EQ(late.nextWaybill(), "PAC10000000000");
  EXPECT_EQ(late.nextVin(), "LHGCM82633A1000000");
}

TEST(TruckNumberingTest, ConcurrentCallersGetDistinctConsecutiveIds) {
  TruckNumbering numbering;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<int64_t> ids;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        const int64_t id = numbering.nextTruckId();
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
