// What /fleet and /routes show of the fleet: one entry per truck task of the
// current run, written by that task as it goes, and the run's own figures.
//
// Every entry has a small lock of its own, held only to copy a few fields,
// so that a truck never waits for a reader of another truck and a reader
// never waits long for a truck. The list itself changes when a truck task
// begins or ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/common/mutex.h"
#include "core/service/text/timestamp.h"
#include "core/service/common/thread_annotations.h"
#include "core/service/datafiles/route_files.h"
#include "core/service/state/scenario.h"

namespace uvivi {

enum class TruckPhase { kWaitingForSlot, kBusinessEvents, kAlarms, kPreDriveWait, kDriving };
inline constexpr size_t truckPhases = 5;

// "waiting_for_slot", "business_events", "alarms", "pre_drive_wait", "driving".
std::string_view phaseName(TruckPhase phase);

struct TruckSnapshot {
  int64_t id = 0;
  std::string route;
  std::string vin;
  std::string waybill;
  std::string plate;
  std::string driver;
  TruckPhase phase = TruckPhase::kWaitingForSlot;
  bool hasPosition = false;  // a telemetry record was made
  double latitude = 0;
  double longitude = 0;
  bool inbound = false;      // the leg back to the route's first point
  int64_t targetPoint = 0;   // index in the leg's driving order of the point it heads to
  double speed = 0;          // of the last record
  std::string driverStatus;  // the last one drawn for an alarm
  // With a connection per truck: "connecting", "connected", "reconnecting"
  // or "failed"; empty when the trucks share the run's client.
  std::string connection;
  uint64_t recordsPublished = 0;
  uint64_t recordsFailed = 0;
  // Under a scenario: the faults injected so far, whether the truck is in
  // an offline spell, and the messages it keeps to send once back.
  bool scenario = false;
  FaultCounts faults{};
  bool offline = false;
  uint64_t buffered = 0;
  // With dynamics: the pack's SOC (per cent) and the odometer (km).
  bool vehicle = false;
  int64_t soc = 0;
  double odometerKm = 0;
  Instant updated;  // the wall-clock time of the entry's last change
};

// The last alarms drawn by any truck, newest first, for the map's feed.
struct AlarmNote {
  int64_t id = 0;
  std::string route;
  std::string status;
  std::chrono::steady_clock::time_point at;
};

class AlarmFeed {
 public:
  static constexpr size_t kKept = 20;
  void note(int64_t id, const std::string& route, std::string_view status) EXCLUDES(mu_);
  std::vector<AlarmNote> recent() const EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::deque<AlarmNote> notes_ GUARDED_BY(mu_);  // newest at the front
};

// What became of a telemetry record: handed to the client and published,
// refused or failed, or kept back by the scenario (an offline spell, a
// record held back to come after the next).
enum class RecordDelivery { kPublished, kFailed, kKept };

// One truck's entry. Written by its truck task only.
class TruckView {
 public:
  // A truck of the fleet at `fleet` in the fleet list, called `route`.
  TruckView(int64_t id, std::string route, size_t fleet = 0);
  int64_t id() const { return id_; }
  size_t fleet() const { return fleet_; }

  void setIdentity(std::string vin, std::string waybill, std::string plate, std::string driver) EXCLUDES(mu_);
  void setPhase(TruckPhase phase) EXCLUDES(mu_);
  void setDriverStatus(std::string_view status) EXCLUDES(mu_);
  void setConnection(std::string_view state) EXCLUDES(mu_);
  // A telemetry record of `latitude`, `longitude`, made at `at` (the
  // record's own time stamp: no second clock reading).
  void recordPosition(double latitude, double longitude, double speed, bool inbound, int64_t targetPoint,
                      RecordDelivery delivery, const Instant& at) EXCLUDES(mu_);
  // Under a scenario: `n` more faults of `kind`; the link's state and the
  // messages kept.
  void countFault(FaultKind kind, uint64_t n) EXCLUDES(mu_);
  // With dynamics: its SOC and odometer as the last record had them.
  void recordVehicle(int64_t soc, double odometerKm) EXCLUDES(mu_);
  void setLink(bool offline, uint64_t buffered) EXCLUDES(mu_);

  TruckSnapshot snapshot() const EXCLUDES(mu_);
  TruckPhase phase() const EXCLUDES(mu_);
  const std::string& route() const { return route_; }
  // Where its alarms are noted from now on; none when null.
  void noteAlarmsIn(AlarmFeed* feed) { feed_.store(feed, std::memory_order_release); }

 private:
  const int64_t id_;
  const std::string route_;
  const size_t fleet_;
  std::atomic<AlarmFeed*> feed_{nullptr};
  mutable Mutex mu_;
  TruckSnapshot s_ GUARDED_BY(mu_);
};

// The run as /fleet shows it.
struct RunSnapshot {
  std::string mainOrderNumber;
  std::string coalPickupOrder;
  std::string startDateTime;  // as the start request gave them
  std::string endDateTime;
  std::chrono::steady_clock::time_point launched;
  std::chrono::steady_clock::time_point deadline;  // the end-of-run timer's
  // The counters at the launch, for the run's own totals at its end.
  std::vector<uint64_t> trucksStartedAtLaunch;  // by fleet
  std::array<uint64_t, 3> publishedAtLaunch{};
  uint64_t failedAtLaunch = 0;
  bool scenario = false;  // its trucks inject faults
  FaultCounts faultsAtLaunch{};
};

class FleetView {
 public:
  // Lists a truck's entry until it is removed.
  void add(std::shared_ptr<TruckView> view) EXCLUDES(mu_);
  void remove(int64_t id) EXCLUDES(mu_);

  void setRun(RunSnapshot run) EXCLUDES(mu_);
  void clearRun() EXCLUDES(mu_);
  std::optional<RunSnapshot> run() const EXCLUDES(mu_);

  // The fleets' routes as the last start read them, by fleet, each in its
  // driving order; none for a route that could not be read.
  using Routes = std::vector<std::shared_ptr<const RouteList>>;
  void setRoutes(Routes routes) EXCLUDES(mu_);
  Routes routes() const EXCLUDES(mu_);
  // The routes as text, written by `write` once after each change of routes.
  std::shared_ptr<const std::string> routesText(const std::function<std::string(const Routes&)>& write) const
      EXCLUDES(mu_);

  // The listed trucks by id, at most `limit` of them from the `offset`-th
  // on; `total`, when given, gets the number listed.
  std::vector<TruckSnapshot> trucks(size_t offset = 0, size_t limit = SIZE_MAX, size_t* total = nullptr) const
      EXCLUDES(mu_);
  // The alarms of the listed trucks, since the last run's end.
  std::vector<AlarmNote> recentAlarms() const { return alarms_.recent(); }
  // The listed trucks counted by fleet (of `fleets`) and phase.
  using PhaseCounts = std::vector<std::array<uint64_t, truckPhases>>;
  PhaseCounts phaseCounts(size_t fleets) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<int64_t, std::shared_ptr<TruckView>> trucks_ GUARDED_BY(mu_);
  std::optional<RunSnapshot> run_ GUARDED_BY(mu_);
  Routes routes_ GUARDED_BY(mu_);
  mutable std::shared_ptr<const std::string> routesText_ GUARDED_BY(mu_);
  AlarmFeed alarms_;
};

}  // namespace uvivi
