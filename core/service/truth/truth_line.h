// One line of a run's truth: what one message of the fleet was, and what
// became of it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/truth/truth_log.h"

namespace uvivi {

struct TruthEntry {
  int64_t wallMs = 0;       // when the message was made (or its fate came)
  int64_t truck = 0;
  std::string_view vin;
  std::string_view fleet;
  std::string_view kind;    // "telemetry", "event" or "alarm"
  uint64_t seq = 0;         // the truck's number of the message, from 1
  std::string_view topic;
  std::string_view payload;
  // The true values, when the line has them.
  std::optional<double> longitude, latitude, speed, odometerKm;
  std::optional<int64_t> soc;
  // A record's data_time and position as published (the device's clock
  // and GPS), when they are known.
  std::string_view dataTime;
  std::optional<double> reportedLongitude, reportedLatitude;
  std::vector<std::string_view> faults;  // as uvivi_faults_injected_total names them
  std::string_view outcome;  // published, failed, buffered, replayed, dropped_offline, lost_at_stop
  std::string_view reason;   // of a failure
  bool withPayload = false;
};

// The line, without its newline.
std::string truthLine(const TruthEntry& entry);

// What the trucks of a run write their truth into; none without a truth.
// Shared: a publication's completion may come after its run has ended (an
// acknowledgement at QoS 1), and then its line is counted as lost.
struct RunTruth : std::enable_shared_from_this<RunTruth> {
  RunTruth(std::unique_ptr<TruthLog> l, bool p) : log(std::move(l)), payloads(p) {}
  std::unique_ptr<TruthLog> log;
  bool payloads = false;
  void add(const TruthEntry& entry) const { log->add(truthLine(entry)); }
};

}  // namespace uvivi
