// One truck's faults under a scenario: the drift and glitches of its
// reported position, its clock, its offline spells with the messages it
// keeps meanwhile, and which of its records it sends twice, late or
// malformed.
//
// Every draw comes from the truck's own stream, seeded from its seed, in an
// order that depends only on the truck's own steps (its records, events,
// alarms and pauses), so that with the same seed a truck gets the same
// faults at the same record numbers in every run. Each fault is counted
// when it reaches the broker's side (handed to the client) or, for a drop,
// when the message is lost; the counts go to the metrics, the truck's view
// and the truck's own totals.
//
// Owned by the truck task: loop only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/service/state/fleet_view.h"
#include "core/service/state/metrics.h"
#include "core/service/state/scenario.h"
#include "core/service/state/topics.h"
#include "core/service/text/timestamp.h"

namespace uvivi {

// How a malformed record is broken.
enum class Malformation { kNone, kCutShort, kWrongType, kFieldMissing };

// The draws of one telemetry record.
struct RecordFaults {
  double northM = 0;  // offset of the reported position, metres
  double eastM = 0;
  bool glitch = false;
  Malformation malformation = Malformation::kNone;
  size_t field = 0;         // the value broken (wrong type, missing)
  double cutFraction = 0;   // where a record cut short ends, in [0, 1)
  bool duplicate = false;
  bool outOfOrder = false;
};

// A message the truck keeps to send later: through an offline spell, or a
// record held back to come after the next one.
struct OutMessage {
  TopicKind kind = TopicKind::kData;
  std::string payload;
  int alarmStatus = -1;     // an alarm's driver status, for its count
  bool malformed = false;   // counted when it is sent
  bool glitch = false;
  bool swapped = false;     // sent after the record made after it
  bool replayed = false;    // kept through an offline spell
  uint64_t seq = 0;         // the truck's number of the message, as its truth names it
  // A record's data_time and position as it says them, for its truth.
  std::string dataTime{};
  std::optional<std::pair<double, double>> reported{};  // longitude, latitude
};

// A well-formed plate of the region's own ("蒙K" and five letters and
// digits, without I and O), distinct for every truck id below 34^5.
std::string plateOfTruck(int64_t truckId);

class DeviceFaults {
 public:
  // `startedAt` is the wall-clock time from which the truck's clock drifts.
  // No online or offline spell is shorter than `shortestSpell` (the pause
  // after one record, in simulated time): a truck is online or offline for
  // a whole record at least, whatever the scenario's means.
  DeviceFaults(std::shared_ptr<const Scenario> scenario, uint64_t seed, Metrics* metrics,
               std::shared_ptr<TruckView> view, Instant startedAt, std::chrono::nanoseconds shortestSpell);
  // What the truck still keeps is lost with it (counted as dropped).
  ~DeviceFaults();
  DeviceFaults(const DeviceFaults&) = delete;
  DeviceFaults& operator=(const DeviceFaults&) = delete;

  const Scenario& scenario() const { return *scenario_; }

  // The truck's simulated time passes by `simulated`; offline spells begin
  // and end. True when the truck is online and has kept messages to send.
  bool advance(std::chrono::nanoseconds simulated);
  bool online() const { return online_; }

  // The draws of the next telemetry record, whether or not it is sent.
  RecordFaults drawRecord();
  // The reported position of a record at `latitude`, `longitude` with
  // `draws` applied (degrees, not rounded).
  std::pair<double, double> reportedPosition(double latitude, double longitude, const RecordFaults& draws) const;
  // What the truck's own clock reads at wall-clock time `wall`, and as the
  // text of a record's time (kept per truck for the second it names: with
  // a clock of its own, every truck names another second).
  Instant deviceTime(const Instant& wall) const;
  const std::string& deviceTimeText(const Instant& wall);

  // What becomes of a telemetry record made now: sent at once (and a copy
  // right after it), held back to come after the next one, or kept through
  // an offline spell (the last two copy it). A record held back before it
  // may be due right after it.
  struct RecordRoute {
    bool sendNow = false;
    bool twice = false;
    std::optional<OutMessage> then;
    bool kept = false;     // offline: kept to send once back
    bool dropped = false;  // offline: lost at once
  };
  // What is kept or held of a record carries its number and, for its
  // truth, its time and position as published.
  struct RecordFacts {
    uint64_t seq = 0;
    std::string_view dataTime;
    std::optional<std::pair<double, double>> reported;
  };
  RecordRoute route(const std::string& payload, const RecordFaults& draws, const RecordFacts& facts);
  RecordRoute route(const std::string& payload, const RecordFaults& draws) { return route(payload, draws, {}); }
  // A business event or alarm made now: false when online (the caller
  // sends it); else it is kept or dropped.
  bool withhold(OutMessage message);
  // Told of every message an offline spell loses: at once, or the oldest
  // kept when the buffer is full. Truck task only.
  void onDropped(std::function<void(const OutMessage&)> dropped) { onDropped_ = std::move(dropped); }
  // The messages kept through the last offline spell, in their order.
  std::vector<OutMessage> takeKept();
  // The record held back to come after the next, when the run ends first.
  std::optional<OutMessage> takeHeld();
  // What it keeps and holds back now, left in place (lost with the truck,
  // and counted so, when the run ends).
  const std::deque<OutMessage>& keptMessages() const { return kept_; }
  const std::optional<OutMessage>& heldMessage() const { return held_; }

  // `message` was handed to the client: counts what it carries.
  void noteSent(const OutMessage& message);
  // The record of `draws` was handed to the client as it was made, or its
  // copy (`copy`).
  void noteSentNow(const RecordFaults& draws, bool copy);

  const FaultCounts& counts() const { return counts_; }
  size_t kept() const { return kept_.size(); }

 private:
  double uniform();
  std::pair<double, double> gaussianPair();
  double exponential(double mean);
  int64_t drawSpell(bool online);
  void count(FaultKind kind, uint64_t n = 1);
  // Keeps `message` through the spell; false when it is lost at once.
  bool keep(OutMessage message);
  void showLink();

  const std::shared_ptr<const Scenario> scenario_;
  std::mt19937_64 engine_;
  Metrics* const metrics_;
  const std::shared_ptr<TruckView> view_;
  const Instant startedAt_;
  const int64_t shortestSpell_;  // nanoseconds, at least 1
  double skewS_ = 0;
  double driftPpm_ = 0;

  // Simulated time, nanoseconds since the truck's faults began.
  int64_t now_ = 0;
  // The position's drift and the simulated time of its last step.
  double northM_ = 0;
  double eastM_ = 0;
  std::optional<int64_t> lastRecordAt_;
  int64_t textSecond_ = 0;
  std::string text_;  // of textSecond_, when not empty

  bool online_ = true;
  int64_t spellLeft_ = 0;  // of the current spell, when there are spells
  std::deque<OutMessage> kept_;
  std::optional<OutMessage> held_;
  FaultCounts counts_{};
  std::function<void(const OutMessage&)> onDropped_;
};

}  // namespace uvivi
