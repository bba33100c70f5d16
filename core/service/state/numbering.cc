#include "core/service/state/numbering.h"

#include <fmt/format.h>

namespace uvivi {
namespace {

std::string vinText(int64_t number) { return fmt::format("LHGCM82633A{:06d}", number); }

}  // namespace

int64_t TruckNumbering::nextTruckId() {
  MutexLock lock(mu_);
  return numberOf(start_.truckId, ++trucksNumbered_);
}

int64_t TruckNumbering::lastTruckId() const {
  MutexLock lock(mu_);
  return trucksNumbered_ == 0 ? 0 : numberOf(start_.truckId, trucksNumbered_);
}

int64_t TruckNumbering::peekTruckId() const {
  MutexLock lock(mu_);
  return numberOf(start_.truckId, trucksNumbered_ + 1);
}

std::string TruckNumbering::peekVin() const { return vinText(numberOf(start_.vin, vins_.load() + 1)); }

std::string TruckNumbering::nextWaybill() {
  // fetch_add returns the old count, so k starts at 1: by default the first waybill is
  // PAC000000002.
  return fmt::format("PAC{:09d}", numberOf(start_.waybill, waybills_.fetch_add(1) + 1));
}

std::string TruckNumbering::nextVin() { return vinText(numberOf(start_.vin, vins_.fetch_add(1) + 1)); }

void TruckNumbering::setShard(Shard shard) {
  MutexLock lock(mu_);
  shard_ = shard;
}

}  // namespace uvivi
