// The fleets of an installation: the optional file config/fleets.json, an
// object {"fleets": [FLEET, ...]} of 1 to 64 fleets, each an object with
//   "name"          [A-Za-z0-9_-]{1,32}, unique: the fleet's route label
//                   everywhere (log, /fleet, /metrics, /routes, topics);
//   "label"         optional text of the map, /routes and the log lines that
//                   name the fleet (the name by default);
//   "route_file"    its route, relative to the working directory (a list of
//                   points, GeoJSON or GPX);
//   "direction"     "as_read" (default) or "reversed";
//   "templates"     its business-event template file (default: none, no
//                   business events);
//   "vehicle_type"  the telemetry's vehicle_type ("electric" by default);
//   "launch"        {"every_minutes": X} (X > 0; default the start's
//                   frequency) or {"after_arrival": {"fleet": NAME,
//                   "arrival": K}}: a batch each time a truck of fleet NAME
//                   reaches its K-th arrival at the end of its route;
//   "truck_count"   optional: trucks per run (per batch), 0 to 1000000.
// Without the file the service has its two fleets of the data directory.
#pragma once

#include <string>

#include "core/service/common/result.h"
#include "core/service/shell/config_file.h"
#include "core/service/state/settings.h"

namespace uvivi {

// Replaces settings.fleets with the file's when it exists. Errors: "无法读取车队配置文件
// <path>: <reason>", "车队配置文件格式错误 <path>: <reason>": a key of a fleet that
// is not known, a bad value, a duplicate name, a launch after an unknown
// fleet, and fleets that nothing launches (their after-arrival rules form a
// cycle). `notes`, when given, says whether the file was there and which
// top-level keys it did not know.
Status loadFleetsConfig(Settings& settings, ConfigNotes* notes, const std::string& filename);

// The fleets of a parsed file (the step after reading it); errors are the
// reasons above, without the file's name.
Result<FleetList> parseFleets(const nlohmann::json& doc);

}  // namespace uvivi
