#include "core/service/loop/rate_pacer.h"

#include <gtest/gtest.h>

namespace uvivi {
namespace {

using namespace std::chrono_literals;

TEST(RatePacerTest, SpacesReservationsByTheIntervalAndNeverBeforeTheirOwnTime) {
  RatePacer pacer(1000);  // one a millisecond
  const auto t0 = std::chrono::steady_clock::now();
  // A burst of three at one moment: 0, 1 and 2 ms later.
  EXPECT_EQ(pacer.reserve(t0), t0);
  EXPECT_EQ(pacer.reserve(t0), t0 + 1ms);
  EXPECT_EQ(pacer.reserve(t0), t0 + 2ms);
  // One that asks for later than the next free moment gets its own time.
  EXPECT_EQ(pacer.reserve(t0 + 10ms), t0 + 10ms);
  EXPECT_EQ(pacer.reserve(t0 + 5ms), t0 + 11ms);
}

}  // namespace
}  // namespace uvivi
