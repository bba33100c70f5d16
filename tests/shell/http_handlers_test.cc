// The HTTP interface served in-process on a port of the test's own.
#include "core/service/shell/http_server.h"

#include "core/service/shell/routes.h"

#include <gtest/gtest.h>
#include "tests/support/test_ports.h"
#include "tests/support/fast_timings.h"
#include "tests/support/http_client.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/service/shell/service.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;

// Gives a test a fresh Service, served over HTTP by a second thread, with sample data in a
// directory of its own. Tests talk to it through client_ and may also change state_ or read log_
// directly. When the constructor returns, the server is answering; the destructor stops it before
// the members go.
class HttpHandlersTest : public ::testing::Test {
 protected:
  // Tests that run a second server beside the fixture's add 1 or 2 to this port, so that the two
  // do not collide.
  static int testPort() { return testing::testListenPort(); }
  HttpHandlersTest() : state_(log_, fastTimings()) {
    state_.settings.listenPort = testPort();
    testing::writeSampleData(data_);
    state_.settings.fleets = defaultFleets(data_.file("data"));
    // Bound before the thread starts, so a port that is taken is reported from here with no thread
    // left to join. Failures are thrown because gtest's ASSERT macros cannot be used in a
    // constructor.
    if (auto err = http_->bind(state_.settings.listenPort); !err.ok()) throw std::runtime_error(err->message());
    server_ = std::thread([this] { http_->serve(); });
    if (!http_->waitUntilServing(5s)) throw std::runtime_error("server not serving");
    client_.set_read_timeout(30, 0);
  }
  ~HttpHandlersTest() override {
    // serve() returns once the server is stopped, so the stop has to come before the join. The
    // join has to come before the members are destroyed, since destroying a std::thread that is
    // still joinable ends the process.
    http_->stop();
    server_.join();
  }
  // The replies this checks are the message plus one newline as plain text. A failed ASSERT leaves
  // just this helper, which keeps a missing reply from being dereferenced while the calling test
  // goes on.
  static void expectPlainError(const testing::HttpResult& r, int status, const std::string& message) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, message + "\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  double multiplier() { return state_.speed.multiplier(); }
  // Points `state` at `broker` and at sample route files in `dir`.
  static void useBrokerAndRoutes(Service& state, const testing::TestBroker& broker, testing::TempDir& dir) {
    // The fleets' settings point into `dir`, so it must outlive the runs that read them.
    testing::writeSampleData(dir);
    state.settings.mqttHost = broker.host();
    state.settings.fleets = defaultFleets(dir.file("data"));
  }

  // The order of these members matters: state_ is built on log_ and http_ on state_, and they are
  // destroyed the other way round. http_ already exists when the constructor body fills in the
  // settings, which is why the port is handed to bind().
  testing::TempDir data_;
  testing::CapturedLog log_;
  Service state_;
  std::unique_ptr<HttpService> http_ = makeHttpService(state_);
  std::thread server_;
  testing::HttpClient client_{"127.0.0.1", testPort()};
};

// The body is compared as text, which also fixes the order of the keys and that whole numbers are
// written without a decimal point. The empty log shows that neither starting up nor a status
// request writes a line.
TEST_F(HttpHandlersTest, StatusAfterStartUp) {
  auto r = client_.Get("/allStatus");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"is_running":false,"point1_total_coal":2000000,"point2_total_coal":0,"speed_multiplier":1})");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HttpHandlersTest, MethodChecksAndUnknownPaths) {
  expectPlainError(client_.Post("/allStatus", "", "application/json"), 405, "仅支持GET方法");
  auto head = client_.Head("/allStatus");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  expectPlainError(client_.Get("/setSpeed"), 405, "仅支持 POST 方法");
  // The whole log so far: the refused requests to /allStatus left nothing, while /setSpeed notes a
  // request before it checks the method.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"收到 /setSpeed 请求"});
  expectPlainError(client_.Put("/stop", "{}", "application/json"), 405, "仅支持 POST 方法");
  expectPlainError(client_.Delete("/setSpeed"), 405, "仅支持 POST 方法");
  expectPlainError(client_.Options("/allStatus"), 405, "仅支持GET方法");
  expectPlainError(client_.Get("/start"), 405, "仅支持 POST 方法");
  EXPECT_EQ(log_.countLines("无效的方法: GET"), 1u);
  // A trailing slash or another case makes a different path. %2F decodes to a slash and so fails
  // like the first one, and escapes that are cut short or not hexadecimal are answered with 404 as
  // well, not with 400.
  for (const char* path : {"/allStatus/", "/", "/status", "/allstatus", "/allStatus%2F", "/allStatus%", "/%zz"}) {
    auto r = client_.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  // The path is matched once its escapes are decoded; the query is not part of it.
  for (const char* path : {"/all%53tatus", "/allStatus?x=1", "/%61llStatus"}) {
    // %53 is "S" and %61 is "a", so both spellings decode to /allStatus.
    auto r = client_.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
  }
  // An unknown path is 404 for POST too: there is no method check for a path that is not served.
  auto post = client_.Post("/nowhere", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

TEST_F(HttpHandlersTest, TheHealthCheckSaysOkUntilTheServiceIsAskedToEnd) {
  auto ok = client_.Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  expectPlainError(client_.Post("/healthz", "", "text/plain"), 405, "仅支持GET方法");
  // The flag alone changes the answer. The server has not been stopped, so a health check can
  // still connect and learn that the end is near.
  state_.shuttingDown = true;
  expectPlainError(client_.Get("/healthz"), 503, "服务正在停止");
}

// The scenarios a start may name, each with its keys, or with the reason a
// start naming it would be refused; files of other names are left out.
TEST_F(HttpHandlersTest, ScenariosListsTheNamedScenariosWithTheirKeys) {
  // EXPECT is used because ASSERT cannot stand in a lambda that returns a value.
  const auto scenarios = [this] {
    auto r = client_.Get("/scenarios");
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return nlohmann::json::parse(r->body);
  };
  // Set after the HTTP service was made, so the handler must look the directory up at each
  // request. The files written below show in the next listing for the same reason.
  state_.settings.configDir = data_.file("config");
  EXPECT_EQ(scenarios(), nlohmann::json::parse(R"({"scenarios": []})")) << "no scenarios directory";
  data_.write("config/scenarios/dead-zone.json", R"({"gps_noise_m": 3, "signal_loss": {"mean_online_s": 60, "mean_offline_s": 10}})");
  data_.write("config/scenarios/broken.json", R"({"duplicate_p": 7})");
  data_.write("config/scenarios/notes.txt", "not a scenario");
  data_.write("config/scenarios/with space.json", "{}");
  const nlohmann::json list = scenarios()["scenarios"];
  // Of the four files, notes.txt has the wrong extension and "with space.json" a character that
  // scenario names do not allow. The list is sorted by name: "broken" comes first though it was
  // written second.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "broken");
  // duplicate_p must lie between 0 and 1, so 7 makes the file unusable. It is listed all the same,
  // with a reason that names the key in place of its keys.
  EXPECT_NE(list[0]["error"].get<std::string>().find("duplicate_p"), std::string::npos) << list[0].dump();
  EXPECT_FALSE(list[0].contains("keys"));
  EXPECT_EQ(list[1], nlohmann::json::parse(R"({"name": "dead-zone", "keys": ["gps_noise_m", "signal_loss"]})"));
}

// With "access_log", a line for every reply: the client, the method, the
// path without its query, the status, the bytes and the time; never the
// token, and a path's control bytes escaped.
TEST(HttpAccessLogTest, EveryReplyHasItsLineWithoutTheTokenOrTheQuery) {
  testing::CapturedLog log;
  // Built here and not by the fixture, whose HTTP service is made before a test can change the
  // settings; here the log switch and the token are in place first.
  Service state(log, fastTimings());
  state.settings.accessLog = true;
  state.settings.apiToken = "tok-s3cret";
  state.settings.listenPort = testing::testListenPort(1);
  auto http = makeHttpService(state);
  ASSERT_TRUE(http->bind(state.settings.listenPort).ok());
  std::thread server([&] { http->serve(); });
  ASSERT_TRUE(http->waitUntilServing(5s));
  testing::HttpClient client("127.0.0.1", state.settings.listenPort);
  const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer tok-s3cret"}};
  // The token travels in the header and in the query as well, so a log line that kept the query
  // would give it away.
  auto status = client.send("GET", "/allStatus?token=tok-s3cret&x=1", std::nullopt, token);
  ASSERT_TRUE(status && status->status == 200);
  // A request turned away for want of a token must still leave its line.
  ASSERT_EQ(client.send("GET", "/fleet", std::nullopt, {})->status, 401);
  // %0A decodes to a line feed, which would split the log line in two if it were written as it is.
  // It is expected as the four characters \x0a.
  ASSERT_EQ(client.send("GET", "/a%0Ab", std::nullopt, token)->status, 404);
  ASSERT_EQ(client.send("HEAD", "/routes", std::nullopt, token)->status, 200);
  // The log is read after the server's thread has ended, so no line can still be on its way.
  http->stop();
  server.join();
  std::vector<std::string> access;
  for (const std::string& line : log.lines()) {
    // Checked on all lines of the log, not just on those of the access log.
    EXPECT_EQ(line.find("tok-s3cret"), std::string::npos) << line;
    if (line.starts_with("HTTP ")) access.push_back(line);
  }
  ASSERT_EQ(access.size(), 4u);
  // The client's port and the time vary, so they are matched by shape alone. The four groups are
  // the method, the path, the status and the bytes.
  const std::regex shape(R"(^HTTP 127\.0\.0\.1:\d+ (\S+) (\S+) (\d+) (\d+) 字节 \d+\.\d ms$)");
  const struct {
    const char* method;
    const char* path;
    const char* status;
  } expected[] = {{"GET", "/allStatus", "200"}, {"GET", "/fleet", "401"}, {"GET", "/a\\x0ab", "404"},
                  {"HEAD", "/routes", "200"}};
  std::vector<std::string> bytes;
  for (size_t i = 0; i < access.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(access[i], m, shape)) << access[i];
    EXPECT_EQ(m[1], expected[i].method);
    EXPECT_EQ(m[2], expected[i].path);
    EXPECT_EQ(m[3], expected[i].status);
    bytes.push_back(m[4]);
  }
  // For a GET the number is the size of the body as the client received it. The last entry, the
  // HEAD request, counts 0 although its Content-Length would not be 0.
  EXPECT_EQ(bytes[0], std::to_string(status->body.size()));
  EXPECT_EQ(bytes[3], "0") << "a reply to HEAD sends no body";
}

// HEAD on the views answers as GET does, with the length of the body it
// does not send; the other endpoints keep their method checks.
TEST_F(HttpHandlersTest, HeadOnTheViewsAnswersLikeGetWithoutTheBody) {
  for (const char* path : {"/healthz", "/routes", "/fleet", "/metrics", "/scenarios"}) {
    SCOPED_TRACE(path);
    auto get = client_.Get(path);
    auto head = client_.Head(path);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->get_header_value("Content-Type"), get->get_header_value("Content-Type"));
    // stoul throws when the header is missing or not a number, so a reply to HEAD without a length
    // fails the test too.
    const size_t length = std::stoul(head->get_header_value("Content-Length"));
    if (std::string_view(path) == "/metrics") {
      EXPECT_GT(length, 1000u);  // its counters move between the two requests
    } else {
      EXPECT_EQ(length, get->body.size());
    }
  }
  for (const char* path : {"/allStatus", "/map", "/start"}) {
    auto head = client_.Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 405) << path;
  }
}

TEST_F(HttpHandlersTest, SetSpeedCases) {
  auto r = client_.Post("/setSpeed", R"({"multiplier":2.5})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "速度倍数已设置为 2.50");
  EXPECT_EQ(log_.countLines("速度倍数已设置为 2.50"), 1u);
  auto status = client_.Get("/allStatus");
  EXPECT_NE(status->body.find(R"("speed_multiplier":2.5})"), std::string::npos);

  // The cases share one service and run in order, and `after` is the multiplier that must hold
  // after each. A refused request leaves the last accepted value: the 2 set by the second case
  // stands through the six refusals that follow. Keys match in any case, text behind the first
  // JSON value is ignored, and a missing multiplier is refused like 0. 1e400 does not fit a double
  // and is a parse error, not a range error.
  const struct {
    const char* body;
    int status;
    const char* reply;
    double after;
  } cases[] = {
      {R"({"Multiplier":3})", 200, "速度倍数已设置为 3.00", 3},
      {R"({"multiplier":2} trailing text)", 200, "速度倍数已设置为 2.00", 2},
      {R"({"multiplier":"3"})", 400, "参数解析错误\n", 2},
      {"", 400, "参数解析错误\n", 2},
      {"{}", 400, "multiplier 必须大于0\n", 2},
      {R"({"multiplier":0})", 400, "multiplier 必须大于0\n", 2},
      {R"({"multiplier":-1})", 400, "multiplier 必须大于0\n", 2},
      {R"({"multiplier":1e400})", 400, "参数解析错误\n", 2},
      {R"({"multiplier":1e9})", 200, "速度倍数已设置为 1000000000.00", 1e9},
      {R"({"multiplier":1152921504606846976})", 200, "速度倍数已设置为 1152921504606846976.00", 0x1p60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = client_.Post("/setSpeed", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.reply);
    // Exact comparison works here: the values are whole numbers that a double holds exactly,
    // 1152921504606846976 being 2 to the power 60.
    EXPECT_EQ(multiplier(), c.after);
  }
  // The status writes the shortest digits that read back to the multiplier.
  EXPECT_NE(client_.Get("/allStatus")->body.find(R"("speed_multiplier":1152921504606847000})"), std::string::npos);
}

TEST_F(HttpHandlersTest, BodiesAboveOneMebibyteAreRefused) {
  // The padding alone is 2 MiB, twice the limit. The JSON around it is valid and asks for 2, so
  // the multiplier of 1 at the end shows that the body was not acted on.
  const std::string huge = R"({"multiplier":2,"pad":")" + std::string(2 << 20, 'x') + "\"}";
  expectPlainError(client_.Post("/setSpeed", huge, "application/json"), 413, "请求体过大");
  // A chunked body announces no length, so its size shows only as the pieces arrive. A client of
  // its own keeps client_ clear of a connection that the server may break off.
  testing::HttpClient chunked("127.0.0.1", state_.settings.listenPort);
  size_t sent = 0;
  // Sends 32 pieces of 64 KiB, 2 MiB in all; the empty string then ends the body.
  auto r = chunked.PostChunked("/start", [&]() -> std::string {
    if (sent >= (2u << 20)) return "";
    sent += 64 * 1024;
    return std::string(64 * 1024, ' ');
  });
  if (r) {
    EXPECT_EQ(r->status, 413);  // the server may close before the client finished sending
  }
  EXPECT_EQ(multiplier(), 1.0);
  // The handler logs this line on entry, so its absence shows that the body was refused before the
  // handler ran.
  EXPECT_EQ(log_.countLines("收到 /start 请求"), 0u);
}

// Many of the bodies are wrong in more than one way, and the reply tells which check comes first:
// order number, dates present, truck_count, frequency, coal_pickup_order, load_weight, with the
// scenario last. Only then are the dates parsed and the broker contacted, and failures there are
// 403 instead of 400.
TEST_F(HttpHandlersTest, StartValidationInOrder) {
  // Kept without its braces, so that a case can add further keys before closing the object.
  const std::string valid = R"("main_order_number":"MO1","start_date_time":"2023-08-01 08:00:00","end_date_time":"2023-08-01 09:00:00","frequency":0.5,"truck_count":1,"coal_pickup_order":"C")";
  // The 15 characters replaced are "truck_count":1 with its quotes. This body serves the buffer
  // cases: 118 trucks * 30000 messages * 320 bytes are 1,132,800,000 bytes, or 1080 MiB, over the
  // budget of 1024 MiB. With 27000 messages it is about 972 MiB and passes. Without
  // store_and_forward nothing is buffered, so 30000 passes as well.
  std::string fleetOf100 = valid;
  fleetOf100.replace(fleetOf100.find(R"("truck_count":1)"), 15, R"("truck_count":100)");
  // `reply` is the start of the expected text, because some replies go on with a detail such as a
  // path or the reason of a failed connection. "无法连接MQTT: " with 403 is the mark of a body that
  // passed all the checks. Both ends of a range are tried where it matters: a load of 1e9 passes
  // and -1000000001 does not.
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"{}", 400, "main_order_number 是必填字段"},
      {R"({"main_order_number":"MO1"})", 400, "start_date_time 和 end_date_time 为必填字段"},
      {R"({"main_order_number":"MO1","start_date_time":"x","end_date_time":"y","truck_count":0,"frequency":0})", 400,
       "truck_count 必须在 1 到 118 之间"},
      {R"({"main_order_number":"MO1","start_date_time":"x","end_date_time":"y","truck_count":119})", 400,
       "truck_count 必须在 1 到 118 之间"},
      {R"({"main_order_number":"MO1","start_date_time":"x","end_date_time":"y","truck_count":-1})", 400,
       "truck_count 必须在 1 到 118 之间"},
      {R"({"main_order_number":"MO1","start_date_time":"x","end_date_time":"y","truck_count":118,"frequency":-2})",
       400, "frequency 必须大于0"},
      {R"({"main_order_number":"MO1","start_date_time":"x","end_date_time":"y","truck_count":1,"frequency":0.5})", 400,
       "coal_pickup_order 是必填字段"},
      {R"({"main_order_number":"MO1","truck_count":2.0})", 400, "参数解析错误"},
      {R"({"main_order_number":"MO1","truck_count":"2"})", 400, "参数解析错误"},
      {R"({"main_order_number":5})", 400, "参数解析错误"},
      {R"({"Main_Order_Number":"MO1","START_DATE_TIME":"bad","end_date_time":"y","truck_count":1,"frequency":0.5,"coal_pickup_order":"C","other":1})",
       403, "开始时间格式错误: "},
      // A load beyond 1e9 tonnes either way made the coal totals infinite
      // (and /allStatus a 500 for good); it is checked after the others.
      {R"({"main_order_number":"MO1","start_date_time":"x","end_date_time":"y","truck_count":1,"frequency":0.5,"load_weight":1e308})",
       400, "coal_pickup_order 是必填字段"},
      {"{" + valid + R"(,"load_weight":1e308})", 400, "load_weight 必须在 -1000000000 到 1000000000 之间"},
      {"{" + valid + R"(,"load_weight":-1000000001})", 400, "load_weight 必须在 -1000000000 到 1000000000 之间"},
      {"{" + valid + R"(,"load_weight":1e9})", 403, "无法连接MQTT: "},
      // An instant to begin at: within a day, in Unix milliseconds.
      {"{" + valid + R"(,"launch_at":-2})", 400, "launch_at 必须是一天之内的时刻 (Unix 毫秒)"},
      {"{" + valid + R"(,"launch_at":99999999999999})", 400, "launch_at 必须是一天之内的时刻 (Unix 毫秒)"},
      {"{" + valid + R"(,"launch_at":1.5})", 400, "参数解析错误"},
      {"{" + valid + R"(,"launch_at":0})", 403, "无法连接MQTT: "},
      {"{" + valid + "} {", 403, "无法连接MQTT: "},
      // A scenario is checked after everything else, the key named.
      {R"({"main_order_number":"MO1","scenario":{"duplicate_p":7}})", 400, "start_date_time 和 end_date_time 为必填字段"},
      {"{" + valid + R"(,"load_weight":1e308,"scenario":{"x":1}})", 400,
       "load_weight 必须在 -1000000000 到 1000000000 之间"},
      {"{" + valid + R"(,"scenario":{"duplicate_p":7}})", 400, "scenario.duplicate_p 必须是 0 到 1 之间的数"},
      {"{" + valid + R"(,"scenario":{"signal_loss":{"mean_online_s":1}}})", 400,
       "scenario.signal_loss.mean_offline_s 是必填字段"},
      {"{" + valid + R"(,"SCENARIO":{"gps":1}})", 400, "scenario 中有未知的键 \"gps\""},
      {"{" + valid + R"(,"scenario":[1]})", 400, "scenario 必须是对象或场景文件名"},
      {"{" + valid + R"(,"scenario":"../service"})", 400, "scenario 场景文件名只能由字母、数字、- 和 _ 组成"},
      {"{" + valid + R"(,"scenario":"none-such"})", 400, "scenario 场景文件不存在: "},
      {"{" + valid + R"(,"scenario":"noisy"})", 403, "无法连接MQTT: "},
      {"{" + valid + R"(,"scenario":{"gps_noise_m":3}})", 403, "无法连接MQTT: "},
      {"{" + valid + R"(,"scenario":null})", 403, "无法连接MQTT: "},
      // Buffers that could pass the budget together (118 trucks at most
      // here, of 320 bytes a kept message): 27,000 fit in 1 GiB, 30,000 not.
      {"{" + fleetOf100 + R"(,"scenario":{"signal_loss":{"mean_online_s":1,"mean_offline_s":1,"store_and_forward":true,)"
                          R"("buffer_max":30000}}})",
       400, "scenario.signal_loss.buffer_max 30000 过大: 本次运行最多 118 辆车同时离线缓存, 约需 1080 MiB, 超过 "
            "buffer_budget_mib 1024 MiB"},
      {"{" + fleetOf100 + R"(,"scenario":{"signal_loss":{"mean_online_s":1,"mean_offline_s":1,"store_and_forward":true,)"
                          R"("buffer_max":27000}}})",
       403, "无法连接MQTT: "},
      {"{" + fleetOf100 + R"(,"scenario":{"signal_loss":{"mean_online_s":1,"mean_offline_s":1,"buffer_max":30000}}})",
       403, "无法连接MQTT: "},
      // One truck and the one route-1 batch its arrival launches.
      {"{" + valid + R"(,"scenario":{"signal_loss":{"mean_online_s":1,"mean_offline_s":1,"store_and_forward":true,)"
                     R"("buffer_max":100000}}})",
       403, "无法连接MQTT: "},
  };
  // With no broker to reach, a valid start fails at its last step and leaves no run behind, so
  // each case meets an idle service.
  state_.settings.mqttHost = testing::freshLoopbackAddress();  // nothing listens there
  state_.settings.configDir = data_.file("config");
  // The file behind the case that names "noisy"; "none-such" has no file and is refused.
  data_.write("config/scenarios/noisy.json", R"({"gps_noise_m": 3})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = client_.Post("/start", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.starts_with(c.reply)) << r->body;
    EXPECT_EQ(r->body.back(), '\n');
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // Logged on arrival, so refused requests count as well.
  EXPECT_EQ(log_.countLines("收到 /start 请求"), std::size(cases));
  // The four are truck_count as 2.0 and as "2", the order number as a number, and launch_at as
  // 1.5. Values that parse but are out of range do not write this line.
  EXPECT_EQ(log_.countLines("参数解析错误: "), 4u);
  // The ten cases with 403: one start time that cannot be parsed and nine that got as far as the
  // broker.
  EXPECT_EQ(log_.countLines("启动模拟失败: "), 10u);
}

TEST_F(HttpHandlersTest, StopWithoutRunAndBodilessPost) {
  auto r = client_.PostBodiless("/stop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "模拟已停止");
  // Stopping with nothing running is no error: the log notes it, and the reply is the same as
  // after a real stop.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"收到 /stop 请求", "模拟未在运行中", "模拟已停止"}));
  expectPlainError(client_.Get("/stop"), 405, "仅支持 POST 方法");
}

TEST_F(HttpHandlersTest, StatusAnswersWhileAStartWaits) {
  testing::TestBroker broker;
  testing::TempDir dir;
  useBrokerAndRoutes(state_, broker, dir);
  // The POST does not return until the start time or a stop, so it needs a thread and a client of
  // its own, leaving client_ free for the requests below.
  std::thread start([&] {
    testing::HttpClient c("127.0.0.1", state_.settings.listenPort);
    c.set_read_timeout(30, 0);
    auto r = c.Post("/start",
                    R"({"main_order_number":"MO1","start_date_time":"2999-01-01 00:00:00","end_date_time":"2999-01-02 00:00:00","frequency":1,"truck_count":1,"coal_pickup_order":"C"})",
                    "application/json");
    EXPECT_TRUE(r && r->status == 200);
  });
  // The line shows that the start has reached its wait. Without it, the requests below could
  // overtake the start and find nothing running.
  ASSERT_TRUE(log_.waitForLine(" 后开始模拟", 10s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.Get("/allStatus")->status, 200);
  EXPECT_EQ(client_.Post("/setSpeed", R"({"multiplier":4})", "application/json")->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // "a" and "b" are no valid times, yet the reply is that a run is on: that check comes before the
  // times are parsed.
  auto again = client_.Post("/start", R"({"main_order_number":"M","start_date_time":"a","end_date_time":"b","frequency":1,"truck_count":1,"coal_pickup_order":"C"})",
                            "application/json");
  expectPlainError(again, 403, "模拟已经在运行中");
  // The stop wakes the waiting start, which still answers 200. Without it the join below would
  // wait for the year 2999.
  EXPECT_EQ(client_.Post("/stop", "", "text/plain")->status, 200);
  start.join();
  // The broker and the directory are locals and go before the fixture's state_, so the run's tasks
  // and the broker clients must have ended by then.
  EXPECT_TRUE(state_.run.runTasks().waitFor(5s));
  EXPECT_TRUE(state_.brokerClients.waitFor(5s));
}

TEST_F(HttpHandlersTest, IdleConnectionsHoldNoOneUpAndStopIsPrompt) {
  // Connections that never send a request hold nothing up: a new request is
  // served at once, and the stop ends them all promptly.
  testing::CapturedLog stateLog;
  Service state(stateLog, fastTimings());
  const int port = testPort() + 1;
  auto service = makeHttpService(state);
  ASSERT_TRUE(service->bind(port).ok());
  std::thread serving([&] { service->serve(); });
  ASSERT_TRUE(service->waitUntilServing(5s));
  std::vector<int> idle;
  // If an open connection took up a worker, a crowd of 24 silent ones would leave none for the
  // requests below.
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(5ms);  // within the listen backlog
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  testing::HttpClient client("127.0.0.1", port);
  // Without keep-alive, the 50 requests make 50 connections, so it is accepting new ones beside
  // the idle ones that is timed, not the reuse of one already open.
  client.set_keep_alive(false);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto r = client.Get("/allStatus");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (int fd : idle) ::close(fd);
  const auto t1 = std::chrono::steady_clock::now();
  service->stop();
  serving.join();
  // Destroying the service is part of the measured time, so a destructor that waited for something
  // would show as well.
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);  // the idle connections do not delay the stop
}

TEST_F(HttpHandlersTest, SlowHeadsAndIdleConnectionsAreClosedButAnswersAreNotCut) {
  testing::CapturedLog stateLog;
  Service state(stateLog, fastTimings());
  testing::TestBroker broker;
  testing::TempDir dir;
  useBrokerAndRoutes(state, broker, dir);
  const int port = testPort() + 2;
  // Short time-outs keep the test quick, and they differ so that the two can be told apart by the
  // time a close takes.
  auto service = makeHttpService(state, HttpTimeouts{.head = 300ms, .idle = 600ms});
  ASSERT_TRUE(service->bind(port).ok());
  std::thread serving([&] { service->serve(); });
  ASSERT_TRUE(service->waitUntilServing(5s));

  // A head that never ends is closed after the head time-out, without a reply.
  auto t0 = std::chrono::steady_clock::now();
  // The request breaks off inside a header, so the blank line that ends a head does not come. The
  // lower bound of 250 ms leaves some slack below the 300 ms time-out, and the upper one of 3 s
  // stays under the 5 s that rawExchange is given.
  auto slow = testing::rawExchange("127.0.0.1", port, "GET /allStatus HTTP/1.1\r\nHost: t\r\nX-Slow: ", 5s);
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(slow.text, "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // After a reply, a kept connection that stays idle is closed after the idle time-out.
  t0 = std::chrono::steady_clock::now();
  // HTTP/1.1 keeps a connection open by default, so the close after this reply comes from the idle
  // time-out and not from the reply's end. The bound of 550 ms shows that it is the 600 ms one,
  // not the 300 ms one for heads.
  auto idle = testing::rawExchange("127.0.0.1", port, "GET /allStatus HTTP/1.1\r\nHost: t\r\n\r\n", 5s);
  EXPECT_EQ(idle.status(), 200);
  EXPECT_TRUE(idle.closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);

  // A start that waits for its start time longer than both time-outs gets its answer.
  testing::HttpClient starter("127.0.0.1", port);
  // A time-out that counted the wait for an answer as idleness would cut this connection, and the
  // request would come back without a reply.
  std::thread start([&] {
    auto r = starter.Post("/start",
                          R"({"main_order_number":"MO1","start_date_time":"2999-01-01 00:00:00","end_date_time":"2999-01-02 00:00:00","frequency":1,"truck_count":1,"coal_pickup_order":"C"})",
                          "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "模拟已启动");
  });
  ASSERT_TRUE(stateLog.waitForLine(" 后开始模拟", 10s));
  // Longer than 300 ms and 600 ms together, so both time-outs would have run out while the start
  // waits.
  std::this_thread::sleep_for(1500ms);
  // A second client, since `starter` is still waiting for its reply on the other thread.
  testing::HttpClient stopper("127.0.0.1", port);
  EXPECT_EQ(stopper.Post("/stop", "", "text/plain")->status, 200);
  start.join();
  // `broker` and `dir` are declared after `state` and so are destroyed before it; nothing of the
  // run may still use them then.
  EXPECT_TRUE(state.run.runTasks().waitFor(5s));
  EXPECT_TRUE(state.brokerClients.waitFor(5s));
  service->stop();
  serving.join();
}

TEST(HttpServiceTest, AConnectionWhoseHandlerThrowsIsDroppedAndTheServerGoesOn) {
  testing::CapturedLog captured;
  Logger log(captured);
  const auto answer = [](const HttpRequest&, HttpResponse& res) -> Task<void> {
    writePlainText(res, 200, "ok");
    co_return;
  };
  // The post suspends the handler once, so the exception is thrown after it has been resumed by
  // the executor and not during the first call. This is the path of a handler that fails in the
  // middle of its work.
  const auto fail = [](const HttpRequest&, HttpResponse&) -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  // The failing handler is mounted with and without `view`, so that both kinds of route are shown
  // to deal with the exception.
  std::vector<HttpRoute> routes = {
      {.path = "/ok", .handler = answer}, {.path = "/fail", .handler = fail}, {.path = "/fail-view", .handler = fail, .view = true}};
  // Built straight from a list of routes, without a Service, so nothing but the HTTP layer is
  // under test. The logger is declared earlier and so outlives it.
  HttpService service(HttpServerOptions{}, std::move(routes), log);
  const int port = testing::testListenPort(3);
  ASSERT_TRUE(service.bind(port).ok());
  std::thread serving([&] { service.serve(); });
  ASSERT_TRUE(service.waitUntilServing(5s));
  for (const char* path : {"/fail", "/fail-view"}) {
    SCOPED_TRACE(path);
    // The client sees the connection close without a single byte, not a reply with status 500.
    const auto dropped = testing::rawExchange("127.0.0.1", port, std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n", 5s);
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.text, "");
    // A new connection after each failure shows that the exception ended its own connection and
    // not the serving thread.
    testing::HttpClient client("127.0.0.1", port);
    auto r = client.Get("/ok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  // One line for each of the two failures, with the text of the exception.
  EXPECT_EQ(captured.countLines("HTTP 连接异常结束: boom"), 2u);
  // Every connection counted as ended: the stop returns.
  service.stop();
  serving.join();
}

}  // namespace
}  // namespace uvivi
