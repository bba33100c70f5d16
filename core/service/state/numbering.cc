#include "core/service/state/numbering.h"

#include <fmt/format.h>

namespace uvivi {

int64_t TruckNumbering::nextTruckId() {
  MutexLock lock(mu_);
  return ++truckId_;
}

int64_t TruckNumbering::lastTruckId() const {
  MutexLock lock(mu_);
  return truckId_;
}

std::string TruckNumbering::nextWaybill() { return fmt::format("PAC{:09d}", waybill_.fetch_add(1) + 1); }

std::string TruckNumbering::nextVin() { return fmt::format("LHGCM82633A{:06d}", vin_.fetch_add(1) + 1); }

}  // namespace uvivi
