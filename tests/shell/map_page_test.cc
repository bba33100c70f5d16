// The /map page in a real headless Chromium: a run of 3 trucks (shortened
// timings, a real broker, the shipped routes) must show both routes and 3
// markers that move, the truck table linked with them, and a truck's
// details on a click; on a phone's screen too. Writes screenshots
// (build/map.png, build/map-phone.png).
#include "core/service/shell/map_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>

#include "tests/support/headless_browser.h"
#include "tests/support/in_process_service.h"
#include "tests/support/three_fleets.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The centres of the truck markers on the screen, by truck id.
constexpr const char* kMarkerCentres = R"(
  Object.fromEntries([...document.querySelectorAll('#trucks .truck')].map((m) => {
    const r = m.querySelector('.body').getBoundingClientRect();
    return [m.dataset.id, [r.left + r.width / 2, r.top + r.height / 2]];
  })))";

// The truck ids of the table's rows, in their order.
constexpr const char* kTableIds = "[...document.querySelectorAll('#rows tr')].map((r) => r.dataset.id)";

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
  // Ten years left, in days, hours and minutes; no failure; the ends named
  // from the routes' names; the last alarms.
  const std::string left = browser.evaluate("document.getElementById('left').textContent").get<std::string>();
  EXPECT_TRUE(std::regex_match(left, std::regex(R"(\d+ 天 \d+ 小时 \d+ 分)"))) << left;
  EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#failures dd')].map((d) => d.textContent)"),
            Json::parse(R"(["0","0","0"])"));
  // The ends' names are drawn above the markers, never under them.
  const Json ends = browser.evaluate("[...document.querySelectorAll('#labels .end-label')].map((t) => t.textContent)");
  EXPECT_EQ(ends.size(), 4u) << ends.dump();
  EXPECT_NE(ends.dump().find("煤矿"), std::string::npos) << ends.dump();
  EXPECT_NE(ends.dump().find("陆港2"), std::string::npos) << ends.dump();
  EXPECT_GT(browser.evaluate("document.querySelectorAll('#alarms li').length").get<int>(), 0);
  EXPECT_EQ(browser.evaluate("getComputedStyle(document.getElementById('banner')).display"), "none");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#trucks .truck.offline, #rows tr.offline').length"), 0);

  // The table: every truck, sortable, linked both ways with the markers.
  EXPECT_EQ(browser.evaluate(kTableIds), Json::parse(R"(["1","2","3"])"));
  browser.evaluate("document.querySelector('#table th[data-key=id]').click()");
  EXPECT_EQ(browser.evaluate(kTableIds), Json::parse(R"(["3","2","1"])"));
  browser.evaluate("document.querySelector('#rows tr[data-id=\"2\"]').click()");
  EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#trucks .truck.selected')].map((m) => m.dataset.id)"),
            Json::parse(R"(["2"])"));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#trail polyline').length === 1", 5s));
  browser.evaluate(
      "document.querySelector('#trucks .truck[data-id=\"3\"]').dispatchEvent(new MouseEvent('click', {bubbles: true}))");
  EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#rows tr.selected')].map((r) => r.dataset.id)"),
            Json::parse(R"(["3"])"));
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

// A phone's screen: the panel and the table below the map, the routes drawn
// to the map's size, every marker inside it and nothing wider than the
// screen. The trucks start at one moment: their markers are spread, not
// stacked.
TEST(MapPageTest, OnAPhoneTheMapComesFirstAndEverythingFitsTheScreen) {
  testing::TestBroker broker;
  testing::InProcessService service(broker, testing::InProcessService::Data::kShipped);
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  auto started = client.Post("/start", testing::InProcessService::startBody(3, 0.000001), "application/json");
  ASSERT_TRUE(started && started->status == 200);

  testing::HeadlessBrowser browser(390, 844);
  browser.navigate(service.url("/map"));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#routes polyline').length === 2", 15s));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#trucks .truck').length === 3", 20s))
      << browser.evaluate("document.body.innerText").dump();
  const Json layout = browser.evaluate(R"((() => {
    const rect = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
    return {
      map: rect(document.getElementById('map')), panel: rect(document.querySelector('aside')),
      table: rect(document.getElementById('table')),
      routes: [...document.querySelectorAll('#routes polyline')].map((p) => rect(p)),
      markers: [...document.querySelectorAll('#trucks .truck .body')].map((m) => rect(m)),
      scale: document.querySelector('#scale span').textContent,
      width: window.innerWidth, scrollWidth: document.documentElement.scrollWidth,
      wider: [...document.querySelectorAll('body *')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && !e.closest('.scroll') && (r.left < -0.5 || r.right > window.innerWidth + 0.5);
      }).map((e) => e.tagName + '#' + e.id + '.' + e.className),
    };
  })())");
  SCOPED_TRACE(layout.dump());
  const auto at = [&](const char* part, int i) { return layout[part][i].get<double>(); };
  EXPECT_LE(at("map", 3), at("panel", 1) + 0.5);  // the panel below the map
  EXPECT_LE(at("panel", 3), at("table", 1) + 0.5);
  // As tall as the routes need at the screen's width, but a map, not a strip.
  EXPECT_GE(at("map", 3) - at("map", 1), 844 / 3 - 1);
  EXPECT_LE(at("map", 3) - at("map", 1), 844 * 0.6 + 1);
  // Together the routes span most of the map's width (the main line is the
  // long one), each inside it.
  double left = 1e9, right = -1e9;
  for (const Json& r : layout["routes"]) {
    EXPECT_GT(std::max(r[2].get<double>() - r[0].get<double>(), r[3].get<double>() - r[1].get<double>()), 30);
    EXPECT_GE(r[0].get<double>(), at("map", 0));
    EXPECT_LE(r[2].get<double>(), at("map", 2));
    left = std::min(left, r[0].get<double>());
    right = std::max(right, r[2].get<double>());
  }
  EXPECT_GT(right - left, 0.6 * (at("map", 2) - at("map", 0)));
  std::vector<std::pair<double, double>> centres;
  for (const Json& m : layout["markers"]) {
    EXPECT_GE(m[0].get<double>(), at("map", 0));
    EXPECT_LE(m[2].get<double>(), at("map", 2));
    EXPECT_GE(m[1].get<double>(), at("map", 1));
    EXPECT_LE(m[3].get<double>(), at("map", 3));
    centres.emplace_back((m[0].get<double>() + m[2].get<double>()) / 2, (m[1].get<double>() + m[3].get<double>()) / 2);
  }
  for (size_t i = 0; i < centres.size(); ++i) {
    for (size_t j = i + 1; j < centres.size(); ++j) {
      EXPECT_GT(std::hypot(centres[i].first - centres[j].first, centres[i].second - centres[j].second), 12)
          << "markers " << i << " and " << j << " on one spot";
    }
  }
  EXPECT_NE(layout["scale"], "1000 km");
  EXPECT_LE(layout["scrollWidth"].get<double>(), layout["width"].get<double>());
  EXPECT_EQ(layout["wider"], Json::array());
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#rows tr').length"), 3);

  // A truck's details stay on the screen.
  browser.evaluate("document.querySelector('#trucks .truck').dispatchEvent(new MouseEvent('click', {bubbles: true}))");
  ASSERT_TRUE(browser.waitFor("document.getElementById('tip').style.display === 'block'", 5s));
  const Json tip = browser.evaluate(
      "(() => { const r = document.getElementById('tip').getBoundingClientRect(); return [r.left, r.right]; })()");
  EXPECT_GE(tip[0].get<double>(), 0);
  EXPECT_LE(tip[1].get<double>(), 390);
  EXPECT_EQ(browser.evaluate("window.scrollY"), 0);  // the page stays on the map

  std::ofstream(PHONE_SCREENSHOT_PATH, std::ios::binary) << browser.screenshotPng();
  EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
}

TEST(MapPageTest, TrucksInADeadZoneAreGreyedOut) {
  testing::TestBroker broker;
  testing::InProcessService service(broker, testing::InProcessService::Data::kShipped);
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  // Online for a moment, then offline for the rest of the run; the records
  // are kept.
  std::string body = testing::InProcessService::startBody(2, 10);
  body.pop_back();
  body += R"(,"scenario":{"signal_loss":{"mean_online_s":0.001,"mean_offline_s":100000,"store_and_forward":true}}})";
  auto started = client.Post("/start", body, "application/json");
  ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "");

  testing::HeadlessBrowser browser(1280, 800);
  browser.navigate(service.url("/map"));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#trucks .truck.offline').length === 2", 30s))
      << browser.evaluate("document.body.innerText").dump();
  EXPECT_EQ(browser.evaluate("getComputedStyle(document.querySelector('#trucks .truck.offline .body')).fill"),
            "rgb(97, 110, 124)");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#rows tr.offline').length"), 2);
  browser.evaluate("document.querySelector('#trucks .truck').dispatchEvent(new MouseEvent('click', {bubbles: true}))");
  ASSERT_TRUE(browser.waitFor("document.getElementById('tip').innerText.includes('无信号，缓存')", 5s))
      << browser.evaluate("document.getElementById('tip').innerText").dump();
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

TEST(MapPageTest, DrawsEveryFleetOfAFleetFileInAColourOfItsOwn) {
  testing::TestBroker broker;
  testing::TempDir files;
  const auto made = testing::threeFleetService(broker, files);
  testing::InProcessService& service = *made;
  testing::HttpClient client("127.0.0.1", service.port());
  client.set_read_timeout(30, 0);
  ASSERT_EQ(client.Post("/start", testing::InProcessService::startBody(2, 0.1), "application/json")->status, 200);
  testing::HeadlessBrowser browser(1280, 800);
  browser.navigate(service.url("/map"));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#routes polyline').length === 3", 15s));
  const Json lines = browser.evaluate(R"(
    [...document.querySelectorAll('#routes polyline')].map((p) => [p.dataset.route, getComputedStyle(p).stroke]))");
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> colours;
  for (const Json& line : lines) colours.insert(line[1].get<std::string>());
  EXPECT_EQ(colours.size(), 3u) << lines;
  EXPECT_EQ(lines[0][0], "mine");
  // The panel lists every fleet by its label, with its trucks on the road.
  EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#fleets dt')].map((d) => d.textContent)"),
            Json::parse(R"(["矿坑到洗煤厂", "plant", "铁路站"])"));
  ASSERT_TRUE(browser.waitFor("[...document.querySelectorAll('#trucks .truck')].some((m) => m.dataset.route === 'plant')",
                              30s));
  EXPECT_EQ(browser.evaluate("Number(document.querySelector('#fleets dd[data-road=\"rail\"]').textContent) >= 1"), true);
  ASSERT_EQ(client.PostBodiless("/stop")->status, 200);
}

// The value of an expression as a string, to wait on and to show.
std::string textOf(testing::HeadlessBrowser& browser, const std::string& expression) {
  const Json value = browser.evaluate(expression);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

constexpr const char* kReply = "document.getElementById('reply').textContent";

// Fills the start form's field `name` as a user would.
std::string setField(const std::string& name, const std::string& value) {
  return "(() => { const i = document.querySelector('#startForm [name=" + name + "]'); i.value = " +
         Json(value).dump() + "; i.dispatchEvent(new Event('input', {bubbles: true})); })()";
}

// The page alone drives a run: a start with its defaults and two trucks,
// the speed from its field and from its slider, a stop; each reply shown
// with its status, each button disabled while its request is under way. A
// start without an order number shows the service's refusal. The language
// switch changes the page's own texts and leaves the service's replies as
// they came. On a desktop's screen and on a phone's.
TEST(MapPageTest, ARunIsStartedSpedUpAndStoppedFromThePage) {
  for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{390, 844}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    testing::TestBroker broker;
    testing::InProcessService service(broker, testing::InProcessService::Data::kShipped);
    testing::HttpClient client("127.0.0.1", service.port());
    testing::HeadlessBrowser browser(width, height);
    browser.navigate(service.url("/map"));
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#fleetCounts input').length === 2", 15s));
    // The defaults: a run from now for a day.
    const Json defaults = browser.evaluate(
        "Object.fromEntries([...document.querySelectorAll('#startForm [name]')].map((i) => [i.name, i.value]))");
    EXPECT_TRUE(std::regex_match(defaults["main_order_number"].get<std::string>(), std::regex(R"(MO\d{12})")))
        << defaults;
    EXPECT_TRUE(std::regex_match(defaults["start_date_time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << defaults;
    EXPECT_EQ(defaults["scenario"], "");
    // Two fleets: a field for each one's own count, empty.
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#fleetCounts input')].map((i) => i.value)"),
              Json::parse(R"(["", ""])"));

    // A refused start: the service's text and status.
    browser.evaluate(setField("main_order_number", ""));
    browser.evaluate("document.getElementById('startButton').click()");
    ASSERT_TRUE(browser.waitFor("document.querySelector('#reply .code')?.textContent === '400'", 10s))
        << textOf(browser, kReply);
    EXPECT_EQ(textOf(browser, kReply), "400main_order_number 是必填字段");
    EXPECT_EQ(browser.evaluate("document.getElementById('reply').className"), "bad");
    EXPECT_EQ(client.Get("/allStatus")->body.find(R"("is_running":true)"), std::string::npos);

    // The start, its button disabled until the reply.
    browser.evaluate(setField("main_order_number", "MO-PAGE"));
    browser.evaluate(setField("truck_count", "2"));
    browser.evaluate(setField("frequency", "1"));
    EXPECT_EQ(browser.evaluate("(() => { const b = document.getElementById('startButton'); b.click(); return b.disabled; })()"),
              true);
    ASSERT_TRUE(browser.waitFor("document.getElementById('reply').textContent === '200模拟已启动'", 20s))
        << textOf(browser, kReply);
    EXPECT_EQ(browser.evaluate("document.getElementById('startButton').disabled"), false);
    ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#rows tr').length === 2", 20s));
    EXPECT_NE(client.Get("/allStatus")->body.find(R"("is_running":true)"), std::string::npos);

    // The speed from its field; the slider follows on its log scale.
    browser.evaluate(R"((() => { const v = document.getElementById('speedValue'); v.value = '50';
                         v.dispatchEvent(new Event('input', {bubbles: true})); })())");
    EXPECT_NEAR(browser.evaluate("Number(document.getElementById('speedSlider').value)").get<double>(), std::log10(50),
                0.01);
    browser.evaluate("document.getElementById('speedButton').click()");
    ASSERT_TRUE(browser.waitFor("document.getElementById('reply').textContent === '200速度倍数已设置为 50.00'", 10s))
        << textOf(browser, kReply);
    EXPECT_NE(client.Get("/allStatus")->body.find(R"("speed_multiplier":50)"), std::string::npos);
    // And from its slider: 10^2.
    browser.evaluate(R"((() => { const s = document.getElementById('speedSlider'); s.value = '2';
                         s.dispatchEvent(new Event('input', {bubbles: true})); })())");
    EXPECT_EQ(browser.evaluate("document.getElementById('speedValue').value"), "100");
    browser.evaluate("document.getElementById('speedButton').click()");
    ASSERT_TRUE(browser.waitFor("document.getElementById('reply').textContent === '200速度倍数已设置为 100.00'", 10s))
        << textOf(browser, kReply);
    ASSERT_TRUE(browser.waitFor("document.getElementById('multiplier').textContent === '×100'", 5s));
    // A multiplier out of range is not sent.
    browser.evaluate("document.getElementById('speedValue').value = '5000'; document.getElementById('speedButton').click()");
    EXPECT_EQ(textOf(browser, kReply), "速度倍数应在 0.1 到 1000 之间");
    EXPECT_NE(client.Get("/allStatus")->body.find(R"("speed_multiplier":100)"), std::string::npos);

    // English for the page's own texts; the reply stays as it came.
    browser.evaluate("document.querySelector('#language button[data-lang=en]').click()");
    EXPECT_EQ(browser.evaluate("document.querySelector('aside h1').textContent"), "Fleet live map");
    EXPECT_EQ(browser.evaluate("document.getElementById('startButton').textContent"), "Start");
    EXPECT_EQ(browser.evaluate("document.querySelector('#table th[data-key=phase]').textContent"), "Phase");
    EXPECT_EQ(browser.evaluate("document.documentElement.lang"), "en");
    EXPECT_EQ(textOf(browser, kReply), "速度倍数应在 0.1 到 1000 之间");
    ASSERT_TRUE(browser.waitFor(
        "['not running', 'starting', 'running'].includes(document.querySelector('#running .pill').textContent)", 5s));

    // The stop.
    browser.evaluate("document.getElementById('stopButton').click()");
    ASSERT_TRUE(browser.waitFor("document.getElementById('reply').textContent === '200模拟已停止'", 30s))
        << textOf(browser, kReply);
    EXPECT_NE(client.Get("/allStatus")->body.find(R"("is_running":false)"), std::string::npos);
    browser.evaluate("document.querySelector('#language button[data-lang=zh]').click()");
    EXPECT_EQ(browser.evaluate("document.getElementById('startButton').textContent"), "启动");
  }
}

// With an access token the controls send the page's one; without it they
// say why they cannot act, and send nothing.
TEST(MapPageTest, TheControlsSendTheTokenOrSayTheyNeedOne) {
  testing::TestBroker broker;
  testing::InProcessService service(broker, testing::InProcessService::Data::kShipped, 0,
                                    [](Settings& s) { s.apiToken = "page-token-7"; });
  testing::HttpClient client("127.0.0.1", service.port());
  const std::vector<std::pair<std::string, std::string>> authorised = {{"Authorization", "Bearer page-token-7"}};
  {
    testing::HeadlessBrowser browser(1280, 800);
    browser.navigate(service.url("/map"));
    ASSERT_TRUE(browser.waitFor("document.getElementById('startButton').disabled", 10s));
    EXPECT_EQ(textOf(browser, kReply), "需要访问令牌：请以 /map#token=<令牌> 打开本页");
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#console button')].every((b) => b.disabled)"), true);
  }
  {
    testing::HeadlessBrowser browser(1280, 800);
    browser.navigate(service.url("/map#token=wrong-token"));
    ASSERT_TRUE(browser.waitFor("document.getElementById('startButton').disabled", 10s));
    EXPECT_EQ(textOf(browser, kReply), "访问令牌不被接受：请检查 /map#token= 后的令牌");
  }
  testing::HeadlessBrowser browser(1280, 800);
  browser.navigate(service.url("/map#token=page-token-7"));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('#fleetCounts input').length === 2", 15s));
  EXPECT_EQ(browser.evaluate("document.getElementById('startButton').disabled"), false);
  browser.evaluate(setField("truck_count", "1"));
  browser.evaluate("document.getElementById('startButton').click()");
  ASSERT_TRUE(browser.waitFor("document.getElementById('reply').textContent === '200模拟已启动'", 20s))
      << textOf(browser, kReply);
  EXPECT_NE(client.send("GET", "/allStatus", std::nullopt, authorised)->body.find(R"("is_running":true)"),
            std::string::npos);
  browser.evaluate("document.getElementById('stopButton').click()");
  ASSERT_TRUE(browser.waitFor("document.getElementById('reply').textContent === '200模拟已停止'", 30s))
      << textOf(browser, kReply);
}

// Trucks close together on the map are drawn as a group (spread around its
// middle, or one marker with their count); zoomed in on the group with the
// wheel, they are far enough apart to be drawn each at its own place. The
// trucks advance a route point (ten records) every 300 ms and start 400 ms
// apart: a group of a few kilometres, its trucks half a kilometre and more
// apart.
TEST(MapPageTest, ZoomingInOnAGroupSplitsIt) {
  testing::TestBroker broker;
  testing::InProcessService service(broker, testing::InProcessService::Data::kShipped, 0, nullptr,
                                    [](Timings& t) { t.positionPause = std::chrono::milliseconds(30); });
  testing::HttpClient client("127.0.0.1", service.port());
  ASSERT_EQ(client.Post("/start", testing::InProcessService::startBody(6, 4), "application/json")->status, 200);
  testing::HeadlessBrowser browser(1280, 800);
  browser.navigate(service.url("/map"));
  // A group: markers spread around a middle, or a count.
  constexpr const char* kGroup = R"((() => {
    const grouped = [...document.querySelectorAll('#trucks .truck.grouped')];
    const byGroup = {};
    for (const m of grouped) (byGroup[m.dataset.group] ||= []).push(m);
    const members = Object.values(byGroup).sort((a, b) => b.length - a.length)[0];
    if (members && members.length >= 2) {
      const centres = members.map((m) => { const r = m.querySelector('.body').getBoundingClientRect();
                                           return [r.left + r.width / 2, r.top + r.height / 2]; });
      return {ids: members.map((m) => m.dataset.id),
              x: centres.reduce((s, c) => s + c[0], 0) / centres.length,
              y: centres.reduce((s, c) => s + c[1], 0) / centres.length};
    }
    const cluster = document.querySelector('#trucks .cluster');
    if (!cluster) return null;
    const r = cluster.getBoundingClientRect();
    return {ids: cluster.dataset.ids.split(','), x: r.left + r.width / 2, y: r.top + r.height / 2};
  })())";
  ASSERT_TRUE(browser.waitFor(std::string(kGroup) + " !== null", 30s)) << textOf(browser, "document.body.innerText");
  // Zoomed in on it at once, and the same drawing read: the trucks do not
  // move in between.
  const Json after = browser.evaluate(R"((() => {
    const group = )" + std::string(kGroup) + R"(;
    const map = document.getElementById('svg');
    for (let i = 0; i < 6; ++i) {  // e^0.5 each: 20 times
      map.dispatchEvent(new WheelEvent('wheel', {deltaY: -250, clientX: group.x, clientY: group.y, bubbles: true,
                                                  cancelable: true}));
    }
    const drawn = group.ids.map((id) => document.querySelector(`#trucks .truck[data-id="${id}"]`)).filter((m) => m);
    return {ids: group.ids, drawn: drawn.length, alone: drawn.filter((m) => !m.classList.contains('grouped')).length,
            clusters: document.querySelectorAll('#trucks .cluster').length,
            scale: document.querySelector('#scale span').textContent};
  })())");
  SCOPED_TRACE(after.dump());
  EXPECT_GE(after["drawn"].get<int>(), 2);
  EXPECT_GE(after["alone"].get<int>(), 2);  // the group split
  EXPECT_EQ(after["clusters"], 0);
  EXPECT_NE(after["scale"], "100 km");
  // The reset shows the whole routes again.
  browser.evaluate("document.getElementById('zoomReset').click()");
  const Json routes = browser.evaluate(R"((() => { const m = document.getElementById('map').getBoundingClientRect();
    return [...document.querySelectorAll('#routes polyline')].every((p) => { const r = p.getBoundingClientRect();
      return r.left >= m.left - 1 && r.right <= m.right + 1 && r.top >= m.top - 1 && r.bottom <= m.bottom + 1; }); })())");
  EXPECT_EQ(routes, true);
  EXPECT_EQ(client.PostBodiless("/stop")->status, 200);
}

}  // namespace
}  // namespace uvivi
