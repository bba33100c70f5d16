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
  // Zero means that no id has been handed out yet.
  EXPECT_EQ(numbering.lastTruckId(), 0);
  EXPECT_EQ(numbering.nextTruckId(), 1);
  EXPECT_EQ(numbering.nextTruckId(), 2);
  EXPECT_EQ(numbering.nextWaybill(), "PAC000000002");
  EXPECT_EQ(numbering.nextWaybill(), "PAC000000003");
  EXPECT_EQ(numbering.nextVin(), "LHGCM82633A000002");
  // The seeds are the last numbers used, so the first one out is one higher: 999999 gives 1000000.
  // Padding is a minimum width, nine digits for waybills and six for VINs; a larger number
  // lengthens the text instead of being cut.
  TruckNumbering late({.waybill = 9999999999, .vin = 999999});
  EXPECT_EQ(late.nextWaybill(), "PAC10000000000");
  EXPECT_EQ(late.nextVin(), "LHGCM82633A1000000");
}

// n shards interleave their numbers: together they hand out every number
// once, and one shard counts as a process without shards does.
TEST(TruckNumberingTest, ShardsHandOutInterleavedNumbersThatNeverMeet) {
  // Truck ids follow index + 1 + k * count, so shard 3 of 4 gives 4, 8, 12. VINs and waybills run
  // one higher: 5, 9.
  const struct {
    int64_t index, count;
    std::vector<int64_t> ids;
    std::vector<std::string> vins, waybills;
  } cases[] = {
      {0, 1, {1, 2, 3}, {"LHGCM82633A000002", "LHGCM82633A000003"}, {"PAC000000002", "PAC000000003"}},
      {0, 4, {1, 5, 9}, {"LHGCM82633A000002", "LHGCM82633A000006"}, {"PAC000000002", "PAC000000006"}},
      {3, 4, {4, 8, 12}, {"LHGCM82633A000005", "LHGCM82633A000009"}, {"PAC000000005", "PAC000000009"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    TruckNumbering numbering;
    numbering.setShard({c.index, c.count});
    // Choosing a shard must not look like an id already handed out, even when its first id will be
    // 4.
    EXPECT_EQ(numbering.lastTruckId(), 0);
    for (const int64_t id : c.ids) EXPECT_EQ(numbering.nextTruckId(), id);
    EXPECT_EQ(numbering.lastTruckId(), c.ids.back());
    for (const auto& vin : c.vins) EXPECT_EQ(numbering.nextVin(), vin);
    for (const auto& waybill : c.waybills) EXPECT_EQ(numbering.nextWaybill(), waybill);
  }
  // Five shards of 100 ids give 500 distinct numbers; with 1 as the smallest and 500 as the
  // largest, no gap is possible.
  std::set<int64_t> all;
  for (int64_t shard = 0; shard < 5; ++shard) {
    TruckNumbering numbering;
    numbering.setShard({shard, 5});
    for (int k = 0; k < 100; ++k) EXPECT_TRUE(all.insert(numbering.nextTruckId()).second);
  }
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 500);
}

TEST(TruckNumberingTest, ConcurrentCallersGetDistinctConsecutiveIds) {
  TruckNumbering numbering;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<int64_t> ids;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        // The id is taken before the lock, so the threads really compete for it; the mutex guards
        // only the set.
        const int64_t id = numbering.nextTruckId();
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  // The set is read without the lock below, which is sound only once all threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 4000u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 4000);
}

}  // namespace
}  // namespace uvivi
