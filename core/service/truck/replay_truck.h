// A truck of a replayed run: it sends again, in its order, the messages a
// recorded truck sent, each on its recorded topic with its recorded bytes,
// the recorded pause before each divided by the speed multiplier. It takes
// a truck slot, is listed on /fleet (its position from its telemetry), uses
// a connection of its own in per-truck mode, writes the run's truth when
// there is one, and ends after its last message or at the stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/record/truck.h"
#include "core/service/state/topics.h"
#include "core/service/truck/truck_context.h"
#include "core/service/truck/truck_run.h"

namespace uvivi {

struct ReplayMessage {
  int64_t madeMs = 0;  // when the recorded run made it (Unix milliseconds)
  TopicKind kind = TopicKind::kData;
  std::string topic;
  std::string payload;
};

struct ReplayedTruck {
  int64_t id = 0;
  std::string vin;
  std::string fleet;
  std::vector<ReplayMessage> messages;  // in the order it sent them
};

struct ReplayTiming {
  int64_t firstMadeMs = 0;  // the recorded run's first message: the replay's start
  // Every time stamp of a payload moves by the time between its making and
  // its replay (its data_time, an event's time, starttime and endtime).
  bool rewriteTime = false;
};

void startReplayTruckTask(std::shared_ptr<const TruckContext> context, std::unique_ptr<Truck> t,
                          std::shared_ptr<const ReplayedTruck> recorded, TruckRunSignals signals, ReplayTiming timing);

// `payload` with every JSON string that is a time stamp
// ("2006-01-02 15:04:05") moved by `seconds`; the rest byte for byte.
std::string shiftTimestamps(std::string_view payload, int64_t seconds);

}  // namespace uvivi
