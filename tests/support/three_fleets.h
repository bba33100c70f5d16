// Three fleets on routes of the three formats, written into a test's
// directory: "mine" (a list of points, launched at the start), "plant" (a
// GeoJSON FeatureCollection of two lines, one truck launched on each mine
// truck's first arrival) and "rail" (a GPX track of two segments, one
// diesel truck every 0.1 minutes). Each fleet's templates hold one business
// event whose "n" is the fleet's name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/service/datafiles/route_files.h"
#include "core/service/shell/fleets_config.h"
#include "tests/support/in_process_service.h"
#include "tests/support/test_files.h"

namespace uvivi::testing {

// Each fleet's route as its file gives it, by name.
inline std::map<std::string, RouteList> threeFleetRoutes() {
  return {{"mine", {{110.0, 40.0, 0}, {110.002, 40.0, 0}, {110.002, 40.002, 0}}},
          {"plant", {{110.01, 40.01, 0}, {110.012, 40.01, 0}, {110.012, 40.011, 0}, {110.013, 40.013, 0}}},
          {"rail", {{110.02, 40.02, 0}, {110.021, 40.021, 0}, {110.023, 40.021, 0}}}};
}

// Writes the route, template and fleet files; returns the fleet file's path.
inline std::string writeThreeFleets(TempDir& dir) {
  dir.write("mine.json", "[[110.0, 40.0], [110.002, 40.0], [110.002, 40.002]]");
  dir.write("plant.geojson", R"({"type": "FeatureCollection", "features": [
    {"type": "Feature", "properties": {"name": "洗煤厂"}, "geometry": {"type": "Point", "coordinates": [110.01, 40.01]}},
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[110.01, 40.01, 1200], [110.012, 40.01]]}},
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[110.012, 40.011], [110.013, 40.013]]}}]})");
  dir.write("rail.gpx", R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
  <trk><trkseg><trkpt lat="40.02" lon="110.02"><ele>1100</ele></trkpt><trkpt lat="40.021" lon="110.021"/></trkseg>
       <trkseg><trkpt lat="40.021" lon="110.023"/></trkseg></trk>
</gpx>)");
  for (const char* name : {"mine", "plant", "rail"}) {
    dir.write(std::string(name) + "_events.json", std::string(R"({"0": [{"n": ")") + name + R"("}]})");
  }
  const std::string at = dir.path() + "/";
  dir.write("fleets.json", R"({"fleets": [
    {"name": "mine", "label": "矿坑到洗煤厂", "route_file": ")" + at + R"(mine.json", "templates": ")" + at +
                               R"(mine_events.json"},
    {"name": "plant", "route_file": ")" + at + R"(plant.geojson", "templates": ")" + at + R"(plant_events.json",
     "launch": {"after_arrival": {"fleet": "mine", "arrival": 1}}, "truck_count": 1},
    {"name": "rail", "label": "铁路站", "route_file": ")" + at + R"(rail.gpx", "templates": ")" + at +
                               R"(rail_events.json", "vehicle_type": "diesel", "launch": {"every_minutes": 0.1},
     "truck_count": 1}]})");
  return dir.file("fleets.json");
}

// A service of the sample data whose fleets are the three fleets, their
// files written into `dir`; `adjust`, when given, changes the settings after.
inline std::unique_ptr<InProcessService> threeFleetService(const TestBroker& broker, TempDir& dir,
                                                           const std::function<void(Settings&)>& adjust = nullptr) {
  const std::string fleetFile = writeThreeFleets(dir);
  return std::make_unique<InProcessService>(broker, InProcessService::Data::kSample, 0, [&](Settings& s) {
    if (auto err = loadFleetsConfig(s, nullptr, fleetFile); !err.ok()) throw std::runtime_error(err->message());
    if (adjust) adjust(s);
  });
}

}  // namespace uvivi::testing
