#include "core/service/state/fleet_view.h"

#include <algorithm>
#include <iterator>


namespace uvivi {

std::string_view phaseName(TruckPhase phase) {
  switch (phase) {
    case TruckPhase::kWaitingForSlot: return "waiting_for_slot";
    case TruckPhase::kBusinessEvents: return "business_events";
    case TruckPhase::kAlarms: return "alarms";
    case TruckPhase::kPreDriveWait: return "pre_drive_wait";
    case TruckPhase::kDriving: return "driving";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

void AlarmFeed::note(int64_t id, const std::string& route, std::string_view status) {
  AlarmNote n{id, route, std::string(status), std::chrono::steady_clock::now()};
  MutexLock lock(mu_);
  notes_.push_front(std::move(n));
  // The 21st note pushes out the oldest, at the back.
  if (notes_.size() > kKept) notes_.pop_back();
}

std::vector<AlarmNote> AlarmFeed::recent() const {
  MutexLock lock(mu_);
  return {notes_.begin(), notes_.end()};
}

void AlarmFeed::clear() {
  MutexLock lock(mu_);
  notes_.clear();
}

TruckView::TruckView(int64_t id, std::string route, size_t fleet) : id_(id), route_(route), fleet_(fleet) {
  MutexLock lock(mu_);
  s_.id = id;
  s_.route = std::move(route);
  s_.updated = wallClockNow();
}

TruckPhase TruckView::phase() const {
  MutexLock lock(mu_);
  return s_.phase;
}

void TruckView::setIdentity(std::string vin, std::string waybill, std::string plate, std::string driver) {
  MutexLock lock(mu_);
  s_.vin = std::move(vin);
  s_.waybill = std::move(waybill);
  s_.plate = std::move(plate);
  s_.driver = std::move(driver);
}

void TruckView::setPhase(TruckPhase phase) {
  MutexLock lock(mu_);
  s_.phase = phase;
  s_.updated = wallClockNow();
}

void TruckView::setDriverStatus(std::string_view status) {
  {
    MutexLock lock(mu_);
    s_.driverStatus.assign(status);
    s_.updated = wallClockNow();
  }
  // Runs after the entry's lock is released, so the entry and feed locks are not held together.
  // The feed is null until the truck is listed, and its alarms go unnoted until then.
  if (AlarmFeed* feed = feed_.load(std::memory_order_acquire)) feed->note(id_, route_, status);
}

void TruckView::recordPosition(double latitude, double longitude, double speed, bool inbound, int64_t targetPoint,
                               RecordDelivery delivery, const Instant& at) {
  MutexLock lock(mu_);
  s_.hasPosition = true;
  s_.latitude = latitude;
  s_.longitude = longitude;
  s_.speed = speed;
  s_.inbound = inbound;
  s_.targetPoint = targetPoint;
  s_.updated = at;
  // A kept record still moves the position and the time but adds to neither counter.
  if (delivery == RecordDelivery::kPublished) {
    ++s_.recordsPublished;
  } else if (delivery == RecordDelivery::kFailed) {
    ++s_.recordsFailed;
  }
}

void TruckView::recordVehicle(int64_t soc, double odometerKm) {
  MutexLock lock(mu_);
  s_.vehicle = true;
  s_.soc = soc;
  s_.odometerKm = odometerKm;
}

void TruckView::countFault(FaultKind kind, uint64_t n) {
  MutexLock lock(mu_);
  s_.scenario = true;
  s_.faults[static_cast<size_t>(kind)] += n;
}

void TruckView::setLink(bool offline, uint64_t buffered) {
  MutexLock lock(mu_);
  s_.scenario = true;
  // Only a change between online and offline counts as an update; a growing buffer alone leaves
  // the time as it was.
  if (s_.offline != offline) s_.updated = wallClockNow();
  s_.offline = offline;
  s_.buffered = buffered;
}

void TruckView::setConnection(std::string_view state) {
  MutexLock lock(mu_);
  s_.connection.assign(state);
  s_.updated = wallClockNow();
}

TruckSnapshot TruckView::snapshot() const {
  MutexLock lock(mu_);
  return s_;
}

// The id is read before the pointer is moved away. The entry keeps a plain pointer to this
// object's feed, even after remove, so the FleetView must outlive any task that still sets a
// driver status.
void FleetView::add(std::shared_ptr<TruckView> view) {
  MutexLock lock(mu_);
  const int64_t id = view->id();
  view->noteAlarmsIn(&alarms_);
  trucks_[id] = std::move(view);
}

void FleetView::remove(int64_t id) {
  MutexLock lock(mu_);
  trucks_.erase(id);
}

void FleetView::setRun(RunSnapshot run) {
  MutexLock lock(mu_);
  run_ = std::move(run);
}

void FleetView::clearRun() {
  {
    MutexLock lock(mu_);
    run_.reset();
  }
  alarms_.clear();
}

std::optional<RunSnapshot> FleetView::run() const {
  MutexLock lock(mu_);
  return run_;
}

void FleetView::setRoutes(Routes routes) {
  MutexLock lock(mu_);
  routes_ = std::move(routes);
  routesText_.reset();
}

std::shared_ptr<const std::string> FleetView::routesText(const std::function<std::string(const Routes&)>& write) const {
  Routes routes;
  {
    MutexLock lock(mu_);
    if (routesText_) return routesText_;
    routes = routes_;
  }
  // Written outside the lock: trucks come and go meanwhile.
  auto text = std::make_shared<const std::string>(write(routes));
  MutexLock lock(mu_);
  if (routes_ == routes) routesText_ = text;
  return text;
}

FleetView::Routes FleetView::routes() const {
  MutexLock lock(mu_);
  return routes_;
}

FleetView::PhaseCounts FleetView::phaseCounts(size_t fleets) const {
  std::vector<std::shared_ptr<TruckView>> views;
  {
    MutexLock lock(mu_);
    views.reserve(trucks_.size());
    for (const auto& [id, view] : trucks_) views.push_back(view);
  }
  PhaseCounts counts(fleets, std::array<uint64_t, truckPhases>{});
  for (const auto& view : views) {
    if (view->fleet() < fleets) ++counts[view->fleet()][static_cast<size_t>(view->phase())];
  }
  return counts;
}

std::vector<TruckSnapshot> FleetView::trucks(size_t offset, size_t limit, size_t* total) const {
  std::vector<std::shared_ptr<TruckView>> views;
  {
    MutexLock lock(mu_);
    if (total) *total = trucks_.size();
    // An offset past the end gives an empty list, though `total` is still set. The test also keeps
    // the subtraction below from wrapping: offset 2 of 5 trucks with limit 10 reserves 3.
    if (offset < trucks_.size()) {
      auto it = trucks_.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(offset));
      views.reserve(std::min(limit, trucks_.size() - offset));
      for (; it != trucks_.end() && views.size() < limit; ++it) views.push_back(it->second);
    }
  }
  std::vector<TruckSnapshot> out;
  out.reserve(views.size());
  for (const auto& view : views) out.push_back(view->snapshot());
  return out;
}

}  // namespace uvivi
