// Runs of fleets from a fleet file, checked from a subscriber's side: three
// fleets on routes of three formats publish on their own geometry with
// their own templates and show in every view; and a fleet file that spells
// out the two fleets of the data directory publishes what the service
// publishes without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/service/shell/fleets_config.h"
#include "tests/support/in_process_service.h"
#include "tests/support/local_metres.h"
#include "tests/support/telemetry_record.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/three_fleets.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::waitUntil;

// Metres from (lat, lon) to the nearest segment of `route`, on a plane
// tangent at the point (good to well below a metre over a few kilometres).
double metresFromRoute(double lat, double lon, const RouteList& route) {
  // The point itself is the origin of the plane, so route points become metres east and north of
  // it and the distance sought is the distance from (0, 0).
  const auto local = [&](const RoutePoint& p) { return testing::eastNorthMetres({lat, lon}, {p.Latitude, p.Longitude}); };
  // A route of fewer than two points has no segment, so the result stays infinite and fails an
  // upper bound instead of passing it. The loop tests i + 1 < size() because size() - 1 would wrap
  // round on an empty route.
  double nearest = INFINITY;
  for (size_t i = 0; i + 1 < route.size(); ++i) {
    const auto [ax, ay] = local(route[i]);
    const auto [bx, by] = local(route[i + 1]);
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    // The share of the way from a to b at which the segment comes nearest to the origin, clamped
    // so that it stays between the two ends. With a = (3, -1) and b = (3, 3), dy is 4, length2 is
    // 16 and t is 4 / 16 = 0.25: the nearest point is (3, 0), 3 m away. Two equal points in a row
    // give length2 = 0, and t = 0 then measures to the point without dividing by zero.
    const double t = length2 > 0 ? std::clamp(-(ax * dx + ay * dy) / length2, 0.0, 1.0) : 0;
    nearest = std::min(nearest, std::hypot(ax + t * dx, ay + t * dy));
  }
  return nearest;
}

// The last level of the topic: "vehicle/sim/data/mine" gives "mine". Without a slash, rfind gives
// npos, which wraps to 0 when 1 is added, and the whole topic comes back.
std::string fleetOfTopic(const std::string& topic) { return topic.substr(topic.rfind('/') + 1); }

TEST(FleetsRunTest, ThreeFleetsOfThreeFormatsPublishOnTheirOwnRoutesAndShowEverywhere) {
  testing::TestBroker broker;
  // Subscribed before the service exists, so that the first messages of the run are among those
  // checked at the end.
  testing::TestSubscriber subscriber(broker.host());
  testing::TempDir files;
  const auto made = testing::threeFleetService(broker, files, [](Settings& s) {
    // {route} as the last level is what lets fleetOfTopic tell from the topic alone which fleet
    // sent a message.
    s.topics = {"vehicle/sim/data/{route}", "vehicle/sim/event/{route}", "vehicle/sim/alarm/{route}"};
    s.logRecords = false;
  });
  testing::InProcessService& service = *made;
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  auto started = client.Post("/start", testing::InProcessService::startBody(2, 0.1), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;

  // The plant fleet is launched on the mine trucks' first arrivals.
  ASSERT_TRUE(service.log.waitForLine("检测到 mine 路线有车第 1 次到达目标点，开始发车plant", 30s));
  // The views below are read once data of three different fleets has arrived. Plant starts later
  // than the others, so an earlier look could find it missing from the road.
  ASSERT_TRUE(waitUntil([&] {
    std::set<std::string> fleets;
    for (const auto& m : subscriber.messages()) {
      if (m.topic.starts_with("vehicle/sim/data/")) fleets.insert(fleetOfTopic(m.topic));
    }
    return fleets.size() == 3;
  }, 30s));

  const auto fleetJson = Json::parse(client.Get("/fleet")->body);
  // Read before /stop, while the trucks are still on their routes. The size check together with
  // the three names rules out a further entry.
  EXPECT_EQ(fleetJson["trucks_on_road"].size(), 3u) << fleetJson["trucks_on_road"];
  for (const char* name : {"mine", "plant", "rail"}) EXPECT_TRUE(fleetJson["trucks_on_road"].contains(name)) << name;
  const auto routes = Json::parse(client.Get("/routes")->body);
  // The name shown may differ from the key: mine has a display name, which the log and the summary
  // use too, while the topics and the metrics carry the key.
  EXPECT_EQ(routes["mine"]["name"], "矿坑到洗煤厂");
  EXPECT_EQ(routes["plant"]["name"], "plant");
  // Points are written as [longitude, latitude], the order GeoJSON uses, and not as the latitude
  // and longitude of RoutePoint.
  EXPECT_EQ(routes["rail"]["points"], Json::parse("[[110.02, 40.02], [110.021, 40.021], [110.023, 40.021]]"));
  EXPECT_EQ(routes["plant"]["points"].size(), 4u);
  const std::string metrics = client.Get("/metrics")->body;
  for (const char* name : {"mine", "plant", "rail"}) {
    // Doubled braces are literal braces to fmt, so the text looked for is
    // uvivi_trucks_started_total{route="mine"}. Its presence is checked here, not its value.
    EXPECT_NE(metrics.find(fmt::format("uvivi_trucks_started_total{{route=\"{}\"}}", name)), std::string::npos) << name;
  }
  ASSERT_EQ(client.PostBodiless("/stop")->status, 200);
  EXPECT_TRUE(service.log.waitForLine("本次模拟汇总: 主订单 MO1", 10s));
  // The expected text breaks off after "plant ", leaving that fleet's count open. Mine has the 2
  // trucks the request asked for, but rail has 1, so the request's count does not reach rail.
  EXPECT_EQ(service.log.countLines("车辆 矿坑到洗煤厂 2 辆, 铁路站 1 辆, plant "), 1u);

  const auto shapes = testing::threeFleetRoutes();
  std::map<std::string, size_t> records;
  for (const auto& m : subscriber.messages()) {
    const std::string fleet = fleetOfTopic(m.topic);
    SCOPED_TRACE(m.topic + " " + m.payload);
    // Has to end the test on an unknown fleet, since shapes.at(fleet) below would throw.
    ASSERT_TRUE(shapes.contains(fleet));
    if (m.topic.starts_with("vehicle/sim/data/")) {
      const auto r = testing::telemetryRecord(m.payload);
      ASSERT_TRUE(r);
      // A position is held against the route of the fleet its topic names, so a truck driving on
      // another fleet's geometry fails even though that route is a valid one.
      EXPECT_LT(metresFromRoute((*r)[testing::kLatitudeField], (*r)[testing::kLongitudeField], shapes.at(fleet)), 1.0);
      EXPECT_EQ((*r)[24], fleet == "rail" ? "diesel" : "electric");
      // Counted because the checks in this loop would pass for a fleet that sent nothing. The
      // operator[] in the last check reads such a fleet as 0.
      ++records[fleet];
    } else if (m.topic.starts_with("vehicle/sim/event/")) {
      EXPECT_EQ(Json::parse(m.payload)["n"], fleet);  // the fleet's own template
    }
  }
  for (const char* name : {"mine", "plant", "rail"}) EXPECT_GT(records[name], 0u) << name;
}

// One service takes the cases in turn: refused counts, an accepted start, then starts whose route
// files have been spoilt. The accepted start also shows that the refusals before it left no run
// behind.
TEST(FleetsRunTest, AStartsFleetCountsAndItsRefusals) {
  testing::TestBroker broker;
  testing::TempDir files;
  const auto made = testing::threeFleetService(broker, files, [](Settings& s) { s.logRecords = false; });
  testing::InProcessService& service = *made;
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  // `fleets` is raw JSON, so that wrong shapes such as [1] can be sent too. Dropping the closing
  // brace of the start body and adding the key yields {...,"fleets":{"mine":1}}, which needs a
  // body that ends in "}".
  const auto startWith = [&](const std::string& fleets) {
    std::string body = testing::InProcessService::startBody(2, 0.1);
    body.pop_back();
    return client.Post("/start", body + ",\"fleets\":" + fleets + "}", "application/json");
  };
  // -1 and 119 lie just outside the allowed range. A fraction gets the same reply as a number out
  // of range, and an unknown name is reported by that name.
  const struct {
    std::string fleets;
    std::string reply;
  } refused[] = {
      {R"({"nowhere": 1})", "fleets 中有未知的车队 \"nowhere\""},
      {R"({"mine": -1})", "fleets 中车队 \"mine\" 的数量必须在 0 到 118 之间"},
      {R"({"mine": 119})", "fleets 中车队 \"mine\" 的数量必须在 0 到 118 之间"},
      {R"({"mine": 1.5})", "fleets 中车队 \"mine\" 的数量必须在 0 到 118 之间"},
      {R"([1])", "fleets 必须是对象，如 {\"route1\": 3}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fleets);
    auto r = startWith(c.fleets);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.reply + "\n");
  }
  // The start's counts over the file's and the request's.
  ASSERT_EQ(startWith(R"({"mine": 1, "rail": 0})")->status, 200);
  // The request still asks for 2 trucks, so the 1 in this line can only come from "fleets".
  ASSERT_TRUE(service.log.waitForLine("开始矿坑到洗煤厂路线，共发车 1 辆车，每 0.10 分钟发一辆车", 10s));
  ASSERT_EQ(client.PostBodiless("/stop")->status, 200);
  // The counters are indexed in the order of the fleets: 0 is mine and 2 is rail. A count of 0
  // keeps rail from starting at all, hence no start line for it below.
  EXPECT_EQ(service.state.metrics.trucksStarted[0].load(), 1u);
  EXPECT_EQ(service.state.metrics.trucksStarted[2].load(), 0u);
  EXPECT_EQ(service.log.countLines("开始铁路站路线"), 0u);
  // A route that cannot be read refuses the start with the file and the reason.
  files.write("rail.gpx", "<gpx><trk><trkseg>\n<trkpt lat=\"40\"/></trkseg></trk></gpx>");
  // The same service accepted a start a moment ago, so the refusal shows that route files are read
  // anew at a start. The reply is 403, where a fault in the request itself gave 400.
  auto r = startWith("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "无法解析 GPX 数据 " + files.file("rail.gpx") +
                         ": 第 2 行第 1 列: trkpt 缺少有效的 lat (-90 到 90) 或 lon (-180 到 180)\n");
  files.write("plant.geojson", R"({"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": 3}]})");
  // rail.gpx is still spoilt, yet the reply names plant.geojson: plant is read before rail, and
  // the first file that fails ends the start.
  r = startWith("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "无法解析 GeoJSON 数据 " + files.file("plant.geojson") +
                         ": features[0].geometry 必须是带 \"type\" 的几何对象\n");
}

// Every message a run published, by topic in the order received, without
// what differs from run to run: the records' and events' time stamps.
std::map<std::string, std::vector<std::string>> publishedWithoutTimes(const std::vector<testing::Message>& messages) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& m : messages) {
    // Parsing without exceptions turns a payload that is not JSON into a discarded value. It is
    // neither array nor object, so it passes the steps below and still takes its place in the
    // topic's sequence.
    Json value = Json::parse(m.payload, nullptr, false);
    // Set to null and not erased, so that the fields behind it keep their positions.
    if (value.is_array() && value.size() > 4) value[4] = nullptr;  // data_time
    if (value.is_object()) {
      for (const char* key : {"time", "starttime", "endtime"}) value.erase(key);
    }
    // dump() writes object keys in sorted order and without spaces, so two payloads compare by
    // content and not by layout.
    out[m.topic].push_back(value.dump());
  }
  return out;
}

// Runs the shipped data once with a fixed seed and returns what a subscriber received. `fleets` is
// applied last, over the settings made here, and is the one thing in which two calls differ.
std::map<std::string, std::vector<std::string>> seededRun(const testing::TestBroker& broker,
                                                          const std::function<void(Settings&)>& fleets) {
  // Declared outside the block, so that it outlives the service and its messages can be read after
  // the service has gone.
  testing::TestSubscriber subscriber(broker.host());
  {
    testing::InProcessService service(broker, testing::InProcessService::Data::kShipped, 0, [&](Settings& s) {
      s.seed = 20261231;
      s.logRecords = false;
      s.topics = {"vehicle/sim/data/{id}", "vehicle/sim/event/{id}", "vehicle/sim/alarm/{id}"};
      fleets(s);
    });
    testing::HttpClient client("127.0.0.1", service.port());
    client.set_read_timeout(60, 0);
    EXPECT_EQ(client.Post("/start", testing::InProcessService::startBody(3, 0.2), "application/json")->status, 200);
    // Sixty messages for id 3 make the run long enough to give the comparison something to work
    // on. How many have gone out by the stop still varies from run to run.
    EXPECT_TRUE(subscriber.waitForCount("vehicle/sim/data/3", 60, 60s));
    EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
    const Metrics& m = service.state.metrics;
    // Messages can still be on their way through the broker when /stop has answered. Waiting until
    // as many have arrived as the service counted over its topics keeps the tail of the run from
    // being lost.
    EXPECT_TRUE(waitUntil([&] {
      uint64_t published = 0;
      for (const TopicCounters& t : m.topics) published += t.published.load();
      return subscriber.messages().size() == published;
    }, 10s));
  }
  return publishedWithoutTimes(subscriber.messages());
}

TEST(FleetsRunTest, TheExampleFleetFilePublishesWhatTheServicePublishesWithoutOne) {
  testing::TestBroker broker;
  const auto without = seededRun(broker, [](Settings&) {});
  const auto with = seededRun(broker, [](Settings& s) {
    ASSERT_TRUE(loadFleetsConfig(s, nullptr, EXAMPLES_DIR "/fleets.example.json").ok());
    // The example names the files below the working directory.
    for (FleetSpec& fleet : s.fleets) {
      // substr(6) drops "./data" and keeps the slash, so "./data/x.json" becomes PROJECT_DATA_DIR
      // followed by "/x.json". The check before it makes sure that those six characters are the
      // ones cut off.
      for (std::string* path : {&fleet.routeFile, &fleet.templatesFile}) {
        ASSERT_TRUE(path->starts_with("./data/")) << *path;
        *path = PROJECT_DATA_DIR + path->substr(6);
      }
    }
  });
  // Equal sizes, and each topic of one run found in the other, together mean the same set of
  // topics.
  ASSERT_EQ(with.size(), without.size());
  for (const auto& [topic, messages] : without) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(with.contains(topic));
    const auto& other = with.at(topic);
    // Each run is stopped after its own number of records: the shorter one
    // is a prefix of the longer, events and alarms included.
    const size_t n = std::min(messages.size(), other.size());
    // An empty common prefix would compare equal and prove nothing.
    EXPECT_GT(n, 0u);
    EXPECT_TRUE(std::equal(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(n), other.begin()));
  }
}

}  // namespace
}  // namespace uvivi
