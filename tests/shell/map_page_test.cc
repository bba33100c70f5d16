// The /map page in a real headless Chromium: a run of 3 trucks (shortened
// timings, a real broker, the shipped routes) must show both routes and 3
// markers that move, and a truck's details on a click. Writes a screenshot
// (build/map.png).
#include "core/service/shell/map_page.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/headless_browser.h"
#include "tests/support/in_process_service.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The centres of the truck markers on the screen, by truck id.
constexpr const char* kMarkerCentres = R"(
  Object.fromEntries([...document.querySelectorAll('#trucks .truck')].map((m) => {
    const r = m.getBoundingClientRect();
    return [m.dataset.id, [r.left + r.width / 2, r.top + r.height / 2]];
  })))";

TEST(MapPageTest, DrawsBothRoutesAndMovingTrucks) {
  testing::TestBroker broker;
  testing::InProcessService service(broker, testing::InProcessService::Data::kShipped);
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  ASSERT_EQ(client.Post("/setSpeed", R"({"multiplier":2})", "application/json")->status, 200);
  // One truck every 0.5 s (of the shortened timings, at x2): apart on the map.
  auto started = client.Post("/start", testing::InProcessService::startBody(3, 10), "application/json");
  ASSERT_TRUE(started && started->status == 200);

  testing::HeadlessBrowser browser(1280, 800);
  browser.navigate(service.url("/map"));

  // Both routes, each a line of many points across the map.
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#routes polyline').length === 2", 15s));
  const Json routes = browser.evaluate(R"(
    [...document.querySelectorAll('#routes polyline')].map((p) => {
      const b = p.getBBox();
      return {route: p.dataset.route, points: p.points.numberOfItems, width: b.width, height: b.height};
    }))");
  ASSERT_EQ(routes.size(), 2u);
  for (const Json& r : routes) {
    SCOPED_TRACE(r.dump());
    EXPECT_GT(r["points"].get<int>(), 50);
    EXPECT_GT(std::max(r["width"].get<double>(), r["height"].get<double>()), 200);  // drawn to the page's size
  }
  EXPECT_NE(routes[0]["route"], routes[1]["route"]);

  // Three markers, which move between two looks.
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#trucks .truck').length === 3", 20s))
      << browser.evaluate("document.body.innerText").dump();
  const Json before = browser.evaluate(kMarkerCentres);
  std::this_thread::sleep_for(3s);
  const Json after = browser.evaluate(kMarkerCentres);
  ASSERT_EQ(after.size(), 3u) << after.dump();
  for (const auto& [id, at] : after.items()) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(before.contains(id));
    const double dx = at[0].get<double>() - before[id][0].get<double>();
    const double dy = at[1].get<double>() - before[id][1].get<double>();
    EXPECT_GT(dx * dx + dy * dy, 4.0) << before[id].dump() << " -> " << at.dump();
  }
  EXPECT_EQ(browser.evaluate("document.getElementById('road2').textContent"), "3");
  EXPECT_EQ(browser.evaluate("document.querySelector('#broker .pill').textContent"), "已连接");
  EXPECT_EQ(browser.evaluate("document.getElementById('multiplier').textContent"), "×2");

  // A click shows the truck's details.
  browser.evaluate("document.querySelector('#trucks .truck').dispatchEvent(new MouseEvent('click', {bubbles: true}))");
  ASSERT_TRUE(browser.waitFor("document.getElementById('tip').style.display === 'block'", 5s));
  const std::string tip = browser.evaluate("document.getElementById('tip').innerText").get<std::string>();
  EXPECT_NE(tip.find("VIN: LHGCM82633A"), std::string::npos) << tip;
  EXPECT_NE(tip.find("运单: PAC"), std::string::npos) << tip;
  EXPECT_NE(tip.find("km/h"), std::string::npos) << tip;
  EXPECT_NE(tip.find("司机状态: "), std::string::npos) << tip;

  const std::string png = browser.screenshotPng();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(SCREENSHOT_PATH, std::ios::binary) << png;
  EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
}

TEST(MapPageTest, WithAnAccessTokenThePageSendsTheOneInItsAddress) {
  testing::TestBroker broker;
  testing::InProcessService service(broker, testing::InProcessService::Data::kShipped, 0,
                                    [](Settings& s) { s.apiToken = "map-token-1"; });
  const std::vector<std::pair<std::string, std::string>> authorised = {{"Authorization", "Bearer map-token-1"},
                                                                      {"Content-Type", "application/json"}};
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  auto started = client.send("POST", "/start", testing::InProcessService::startBody(1, 10), authorised);
  ASSERT_TRUE(started && started->status == 200);

  testing::HeadlessBrowser browser(1280, 800);
  browser.navigate(service.url("/map#token=map-token-1"));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#routes polyline').length === 2", 15s))
      << browser.evaluate("document.body.innerText").dump();
  // Without the token the page is served, but its reads are refused.
  auto fleet = client.Get("/fleet");
  ASSERT_TRUE(fleet);
  EXPECT_EQ(fleet->status, 401);
  EXPECT_EQ(client.send("POST", "/stop", "", authorised)->status, 200);
}

}  // namespace
}  // namespace uvivi
