// The numbers the process hands out to its trucks: truck ids (1, 2, ...),
// waybills ("PAC%09d") and VINs ("LHGCM82633A%06d"), each counter going on
// from run to run. Thread safe.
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
  TruckNumbering() : TruckNumbering(Start{}) {}
  explicit TruckNumbering(Start start) : truckId_(start.truckId), waybill_(start.waybill), vin_(start.vin) {}
  TruckNumbering(const TruckNumbering&) = delete;
  TruckNumbering& operator=(const TruckNumbering&) = delete;

  int64_t nextTruckId() EXCLUDES(mu_);
  // The last truck id handed out; 0 before the first.
  int64_t lastTruckId() const EXCLUDES(mu_);
  // The waybill and VIN after an atomic increment of their counters.
  std::string nextWaybill();
  std::string nextVin();

 private:
  mutable Mutex mu_;
  int64_t truckId_ GUARDED_BY(mu_);
  std::atomic<int64_t> waybill_;
  std::atomic<int64_t> vin_;
};

}  // namespace uvivi
