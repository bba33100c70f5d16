// The numbers the process hands out to its trucks: truck ids (1, 2, ...),
// waybills ("PAC%09d") and VINs ("LHGCM82633A%06d"), each counter going on
// from run to run. On shard i of n the k-th number of each counter is
// start + (k-1)·n + i + 1, so that n processes never hand out the same
// number; one shard (0 of 1) counts start + 1, start + 2, ... Thread safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/service/common/mutex.h"
#include "core/service/common/thread_annotations.h"

namespace uvivi {

class TruckNumbering {
 public:
  // The values the counters hold before their first number.
  struct Start {
    int64_t truckId = 0;
    int64_t waybill = 1;
    int64_t vin = 1;
  };
  struct Shard {
    int64_t index = 0;
    int64_t count = 1;
  };
  TruckNumbering() : TruckNumbering(Start{}) {}
  explicit TruckNumbering(Start start) : start_(start) {}
  TruckNumbering(const TruckNumbering&) = delete;
  TruckNumbering& operator=(const TruckNumbering&) = delete;

  int64_t nextTruckId() EXCLUDES(mu_);
  // The last truck id handed out; 0 before the first.
  int64_t lastTruckId() const EXCLUDES(mu_);
  // The waybill and VIN after an atomic increment of their counters.
  std::string nextWaybill();
  std::string nextVin();
  // The truck id and VIN that the next calls will hand out, while nothing
  // else takes one meanwhile.
  int64_t peekTruckId() const EXCLUDES(mu_);
  std::string peekVin() const;

  // Before the first number is handed out (at start-up).
  void setShard(Shard shard) EXCLUDES(mu_);

 private:
  // The k-th number of a counter that starts at `start`.
  int64_t numberOf(int64_t start, int64_t k) const { return start + (k - 1) * shard_.count + shard_.index + 1; }

  mutable Mutex mu_;
  const Start start_;
  Shard shard_;
  int64_t trucksNumbered_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> waybills_{0};
  std::atomic<int64_t> vins_{0};
};

}  // namespace uvivi
