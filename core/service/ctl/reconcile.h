// devuvivictl reconcile: a run's truth against what arrived.
//
// With a capture (--received FILE.ndjson.zst, from devuvivictl capture),
// received messages are matched to the truth's lines by topic and payload
// hash. Both files are read once, side by side in time: a line of the truth
// waits for its message at most --horizon seconds past its time, and a
// message counts as a copy of one that arrived at most 10 s before it. So
// memory is what is on its way or missing within the horizon and what
// arrived in the last 10 s, whatever the files' sizes.
//
// With a platform's export (--received FILE.csv), the stored records are
// matched per truck by VIN, data_time and position within 1 m; the truth's
// telemetry is held in memory (24 bytes a record), as an export may come in
// any order.
//
// Every difference is named with its cause: a fault the scenario injected,
// a failed publication with its reason, or unexplained. Exit status 0 when
// nothing is unexplained and the truth is complete, 1 otherwise, 2 for
// options or files it cannot use (the file and the reason; nothing written).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace uvivi::ctl {

struct ReconcileOptions {
  std::string truthDir;  // DIR/<run id>, holding run.json and truth.ndjson.zst
  std::string received;  // a capture, or a CSV (by its .csv name)
  bool json = false;
  std::string csvColumns = "vin,data_time,lon,lat";  // VIN, data time, longitude, latitude[, speed]
  double horizonS = 300;
};

CLI::App* addReconcileCommand(CLI::App& app, ReconcileOptions& options);
int runReconcile(const ReconcileOptions& options, std::ostream& out, std::ostream& err);

}  // namespace uvivi::ctl
