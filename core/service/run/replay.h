// A recorded run to replay: its truth, read whole before the replay starts
// (the payloads of every message it sent, held in memory while it runs).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"
#include "core/service/truck/replay_truck.h"

namespace uvivi {

struct ReplayPlan {
  std::string runId;
  nlohmann::json request;  // the recorded run's start request
  std::vector<ReplayedTruck> trucks;  // in the order of their first message
  ReplayTiming timing;
  size_t messages = 0;
};

// A run's id as a directory name under the truth dir: letters, digits,
// '-', '_' and '.', not starting with '.'.
bool isRunId(std::string_view text);

// The messages the run `runId` under `truthDir` sent (published, or sent
// after an offline spell). Errors are the start's 400 texts: an unknown
// run, a truth of another version, one kept without its payloads, one that
// cannot be read.
Result<std::shared_ptr<const ReplayPlan>> loadReplay(const std::string& truthDir, const std::string& runId,
                                                     bool rewriteTime);

}  // namespace uvivi
