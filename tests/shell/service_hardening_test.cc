// Hostile requests against the whole executable: none may end the process,
// smuggle a request, drive it from another site or forge its log, and the
// control plane stays reachable however many connections are held open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/http_client.h"
#include "tests/support/service_process.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::rawExchange;
using testing::ServiceProcess;
using testing::TempDir;

// The exact body of /allStatus while no run is on and the speed is still 1. It is compared as one
// string, so key order and number format count too. A /setSpeed that took effect would change its
// last field, which is how the tests below notice that a refused request ran after all.
constexpr const char* kUnmovedStatus =
    R"({"is_running":false,"point1_total_coal":2000000,"point2_total_coal":0,"speed_multiplier":1})";

// The doubled braces are fmt's escape for literal ones. Both arguments go into the JSON text
// unescaped: a quote in them would end the string early, while a backslash escape reaches the
// service's JSON parser as written, which the log test below relies on.
std::string startBody(const std::string& mainOrder, const std::string& start = "2020-01-01 00:00:00") {
  return fmt::format(R"({{"main_order_number":"{}","start_date_time":"{}","end_date_time":"2020-01-01 10:00:00",)"
                     R"("frequency":0.01,"load_weight":10,"truck_count":1,"coal_pickup_order":"C1"}})",
                     mainOrder, start);
}

// Tests here start their own process on the fixed port 8201, so two of them cannot run side by
// side on one host. The process handle is a local of the test body and is destroyed before dir_,
// so the working directory outlives it.
class ServiceHardeningTest : public ::testing::Test {
 protected:
  // The sample data is written before the test body runs, so a test can still add or replace
  // files, such as config/service.json, before it starts the service.
  ServiceHardeningTest() { testing::writeSampleData(dir_); }
  std::unique_ptr<ServiceProcess> startService(ServiceProcess::Streams streams = ServiceProcess::Streams::kFiles) {
    return ServiceProcess::startAndWait(dir_.path(), streams);
  }
  // Asks on a connection of its own, so it does not depend on one the server has just closed.
  // Without a reply it returns an empty string, which differs from kUnmovedStatus, and the
  // caller's comparison fails instead of a null result being dereferenced.
  std::string status() {
    HttpClient c("127.0.0.1", 8201);
    auto r = c.Get("/allStatus");
    return r ? r->body : "";
  }
  TempDir dir_;
  HttpClient client_{"127.0.0.1", 8201};
};

TEST_F(ServiceHardeningTest, FieldsTooLongForTheParserGet431AndTheServiceLivesOn) {
  auto service = startService();
  const std::string value(65534, 'v');
  // The first two cases make one field too long by itself. In the third, two fields of 40000 bytes
  // are each shorter than the 60000 that is served at the end of this test, and it is their sum
  // that is refused. In the last, the chunk size 10 is hexadecimal for the 16 bytes of the body,
  // which is complete before the oversized trailer comes; the unmoved status then shows that the
  // speed was not set before the trailer had been read.
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"header value", "GET /allStatus HTTP/1.1\r\nHost: x\r\nX-Big: " + value + "\r\n\r\n"},
      {"header name", "GET /allStatus HTTP/1.1\r\nHost: x\r\n" + std::string(65535, 'n') + ": 1\r\n\r\n"},
      {"whole head", "GET /allStatus HTTP/1.1\r\nHost: x\r\nA: " + std::string(40000, 'a') + "\r\nB: " +
                         std::string(40000, 'b') + "\r\n\r\n"},
      {"chunked trailer", "POST /setSpeed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "10\r\n{\"multiplier\":2}\r\n0\r\nX-Trailer: " + value + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = rawExchange("127.0.0.1", 8201, c.request, 10s);
    EXPECT_EQ(reply.status(), 431) << reply.text.substr(0, 200);
    EXPECT_NE(reply.text.find("请求头过大\n"), std::string::npos);
    EXPECT_TRUE(reply.closed);
    // No exit status within 100 ms means the process still runs, so a crash shortly after the
    // reply is caught as well. The status request that follows shows that it also still answers.
    EXPECT_FALSE(service->waitForExit(100ms).has_value()) << service->stderrText();
    EXPECT_EQ(status(), kUnmovedStatus);
  }
  // A head just inside the limit is still served.
  auto r = client_.send("GET", "/allStatus", std::nullopt, {{"X-Fill", std::string(60000, 'f')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServiceHardeningTest, AmbiguousFramingIsRefusedAndNothingBehindItRuns) {
  auto service = startService();
  // Bytes after the head that a server taking the request as bodiless would
  // run as a request of their own.
  const std::string smuggled = "POST /setSpeed HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n{\"multiplier\":7}";
  // The chunk size is written in hexadecimal: the inner request is 72 bytes long, so its line
  // reads 48. A server that honours the chunks sees one 72-byte body; one that ignores them finds
  // a complete POST /setSpeed behind the size line.
  const std::string chunkedSmuggled = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  // The last case repeats the same Content-Length, 16, which fits the first body exactly. Equal
  // values are refused like differing ones, and the bytes after those 16 must not be taken for the
  // next request.
  const struct {
    const char* framing;
    std::string body;
  } cases[] = {
      {"Transfer-Encoding: xchunked", chunkedSmuggled},
      {"Transfer-Encoding: gzip", chunkedSmuggled},
      {"Transfer-Encoding: chunked, gzip", chunkedSmuggled},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", chunkedSmuggled},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked", chunkedSmuggled},
      {"Content-Length: 16\r\nContent-Length: 16", "{\"multiplier\":3}" + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing);
    // The outer request goes to /allStatus, which sets nothing, so a changed speed could only come
    // from bytes behind its head being run as a request.
    const std::string request = fmt::format("POST /allStatus HTTP/1.1\r\nHost: x\r\n{}\r\n\r\n{}", c.framing, c.body);
    const auto reply = rawExchange("127.0.0.1", 8201, request, 5s);
    EXPECT_EQ(reply.status(), 400) << reply.text;
    EXPECT_NE(reply.text.find("请求格式错误\n"), std::string::npos);
    // The search starts at offset 5 to pass over the HTTP/1.1 that opens the first status line.
    // Another match would be the status line of a reply to the hidden request.
    EXPECT_EQ(reply.text.find("HTTP/1.1", 5), std::string::npos) << "a second reply: " << reply.text;
    EXPECT_TRUE(reply.closed);
  }
  // One look after the loop is enough: no case sets the speed back to 1, so a hidden request run
  // in an earlier case would still show here.
  EXPECT_EQ(status(), kUnmovedStatus);
  // The plain forms still work.
  auto chunked = client_.PostChunked("/setSpeed", [n = 0]() mutable { return n++ == 0 ? R"({"multiplier":2})" : ""; });
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200) << chunked->body;
}

TEST_F(ServiceHardeningTest, ARequestFromAnotherSiteIsRefused) {
  auto service = startService();
  // An origin is scheme, host and port together, so the same host on port 8000 counts as another
  // site. Browsers send text/plain and form posts across sites without a preflight request, so the
  // refusal has to come from the answer to the POST itself. The value null is what they send for a
  // page with an opaque origin.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"another site", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403},
      {"another port", {{"Origin", "http://127.0.0.1:8000"}, {"Content-Type", "text/plain"}}, 403},
      {"an opaque origin", {{"Origin", "null"}, {"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {"its own page", {{"Origin", "http://127.0.0.1:8201"}}, 200},
      {"no origin (curl, scripts)", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient fresh("127.0.0.1", 8201);
    auto r = fresh.send("POST", "/setSpeed", R"({"multiplier":4})", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 403) {
      EXPECT_EQ(r->body, "拒绝跨站请求\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Reading is refused as well, not just requests that change something.
  auto r = client_.send("GET", "/allStatus", std::nullopt, {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "拒绝跨站请求\n");
}

TEST_F(ServiceHardeningTest, AnAccessTokenGuardsEveryEndpointButTheMapAndTheHealthCheck) {
  dir_.write("config/service.json", R"({"api_token":"s3cret-token"})");
  auto service = startService();
  const std::pair<std::string, std::string> good{"Authorization", "Bearer s3cret-token"};
  // The wrong token has the right length and differs in its last letter, and the prefix is right
  // as far as it goes, so neither a partial nor a length comparison would pass. HTTP's scheme
  // names ignore case, hence the 200 for the lower-case bearer.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"a wrong token", {{"Authorization", "Bearer s3cret-tokem"}}, 401},
      {"a prefix of it", {{"Authorization", "Bearer s3cret"}}, 401},
      {"another scheme", {{"Authorization", "Basic s3cret-token"}}, 401},
      {"the token", {good}, 200},
      {"the scheme in other letters", {{"Authorization", "bearer s3cret-token"}}, 200},
  };
  // The path is a std::string so that the trace text can be joined with +, which two plain char
  // pointers do not allow. Five paths with six cases make 30 requests, sent from fresh clients.
  for (const std::string path : {"/allStatus", "/fleet", "/routes", "/metrics", "/scenarios"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " with " + c.what);
      HttpClient fresh("127.0.0.1", 8201);
      auto r = fresh.send("GET", path, std::nullopt, c.headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (c.status == 401) {
        EXPECT_EQ(r->body, "需要有效的访问令牌\n");
        EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
      }
    }
  }
  // The body lacks the fields that /start requires, which would get a 400. The 401 shows that the
  // token is checked before the body is looked at.
  for (const char* path : {"/start", "/stop", "/setSpeed"}) {
    SCOPED_TRACE(path);
    HttpClient fresh("127.0.0.1", 8201);
    auto r = fresh.Post(path, R"({"multiplier":3})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  auto stop = client_.send("POST", "/stop", "", {good});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  auto map = client_.Get("/map");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->status, 200);
  EXPECT_NE(map->body.find("Authorization"), std::string::npos) << "the page sends the token it was given";
  // The health check, for probes that carry no token, tells nothing else.
  auto health = client_.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(service->stderrText().find("s3cret-token"), std::string::npos);
}

// A token from the environment (a Kubernetes secret) over the file's, and
// /metrics open to a scraper when the settings say so.
TEST_F(ServiceHardeningTest, ATokenFromTheEnvironmentWinsAndMetricsMayBePublic) {
  dir_.write("config/service.json", R"({"api_token":"file-token","metrics_public":true})");
  ServiceProcess::Launch launch;
  launch.environment = {{"UVIVI_API_TOKEN", "env-token"}};
  auto service = ServiceProcess::startAndWait(dir_.path(), launch);
  // The file's token must stop working once the environment names another: it is replaced, not
  // accepted beside it. The open /metrics does not open /fleet along with it.
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"/metrics", {}, 200},
      {"/fleet", {}, 401},
      {"/allStatus", {{"Authorization", "Bearer file-token"}}, 401},
      {"/allStatus", {{"Authorization", "Bearer env-token"}}, 200},
      {"/healthz", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient fresh("127.0.0.1", 8201);
    auto r = fresh.send("GET", c.path, std::nullopt, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  const std::string log = service->stderrText();
  EXPECT_TRUE(service->waitForStderr(", 访问令牌 已设置 (环境变量 UVIVI_API_TOKEN), /metrics 无需令牌", 5s)) << log;
  EXPECT_EQ(log.find("env-token"), std::string::npos);
}

TEST_F(ServiceHardeningTest, StartTextsAreBoundedAfterTheExistingChecks) {
  auto service = startService();
  const std::string longest(256, 'M');
  const std::string tooLong(257, 'M');
  // The bound is inclusive: 256 bytes pass and 257 do not. The time stamp case has 19 characters
  // and 300 spaces, 319 in all, so padding counts towards the length. The third body is too long
  // and also lacks its times, and the message about the required fields shows which check comes
  // first. Month 13 lets the 256-byte order number through the length check and stops the start
  // later, with 403 instead of 400.
  const struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {startBody(tooLong), 400, "main_order_number 不能超过 256 字节\n"},
      {startBody("MO1", "2020-01-01 00:00:00" + std::string(300, ' ')), 400, "start_date_time 不能超过 256 字节\n"},
      {R"({"main_order_number":")" + tooLong + R"(","truck_count":1})", 400,
       "start_date_time 和 end_date_time 为必填字段\n"},
      // Within the bound the start goes on, and fails on its time stamp.
      {startBody(longest, "2020-13-01 00:00:00"), 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = client_.Post("/start", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.message.empty()) {
      EXPECT_EQ(r->body, c.message);
    }
  }
  // Written out in full because startBody fixes the coal order at C1.
  const std::string coal = R"({"main_order_number":"MO1","start_date_time":"2020-01-01 00:00:00",)"
                           R"("end_date_time":"2020-01-01 10:00:00","frequency":1,"load_weight":1,"truck_count":1,)"
                           R"("coal_pickup_order":")" + tooLong + R"("})";
  auto r = client_.Post("/start", coal, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "coal_pickup_order 不能超过 256 字节\n");
}

TEST_F(ServiceHardeningTest, ALineBreakFromARequestCannotForgeALogLine) {
  auto service = startService();
  // The doubled backslashes put JSON escapes into the body, not raw control bytes. The service's
  // own JSON parser turns them into a line feed, a carriage return and an escape character, and
  // the time stamp then fails to parse and is quoted in the log.
  const std::string forged = "2020-01-01 00:00:00\\n2026/12/24 12:00:00 模拟已停止\\r\\u001b[2J";
  auto r = client_.Post("/start", startBody("MO1", forged), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  ASSERT_TRUE(service->waitForStderr("启动模拟失败: ", 5s));
  // Gives a line that might follow the failure message time to be written before the log is read.
  std::this_thread::sleep_for(100ms);
  const std::string log = service->stderrText();
  EXPECT_EQ(log.find("\n2026/12/24 12:00:00 模拟已停止"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  // The control bytes must appear in the log as visible escapes, so the text is kept for the
  // reader and stays on one line.
  EXPECT_NE(log.find("2020-01-01 00:00:00\\n2026/12/24 12:00:00 模拟已停止\\r\\x1b[2J"), std::string::npos) << log;
  // regex_match has to cover the whole log: one or more lines, each with a time stamp and some
  // text, the last one ended by a line feed. An empty line or one without the stamp breaks the
  // match.
  const std::regex prefixed(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n)+)");
  EXPECT_TRUE(std::regex_match(log, prefixed)) << log;
}

// The system hands out the lowest free descriptor, so in a process started with 0, 1 and 2 closed,
// its first files or sockets would land there and log output would be written into them. Holding
// the three numbers with /dev/null prevents that.
TEST_F(ServiceHardeningTest, ClosedStandardStreamsAreNotTakenByTheServicesOwnDescriptors) {
  auto service = startService(ServiceProcess::Streams::kClosed);
  EXPECT_EQ(status(), kUnmovedStatus);
  auto speed = client_.Post("/setSpeed", R"({"multiplier":2})", "application/json");
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->status, 200);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    std::error_code ec;
    // With an error code the call does not throw, so a descriptor that is not open is reported for
    // its number and the loop goes on.
    const auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", service->pid(), fd), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(target, "/dev/null");
  }
}

// Reads the value of an unlabelled sample of /metrics; -1 when absent.
double metric(HttpClient& client, const std::string& name) {
  auto r = client.Get("/metrics");
  // A missing reply gives -1 like a missing sample, so the lower bound the caller checks fails in
  // both cases.
  if (!r) return -1;
  // The line feeds on both sides tie the match to a whole line, so a longer metric name or a
  // sample with labels does not match. The name goes into the pattern unescaped and must hold no
  // regex characters.
  const std::regex line("\n" + name + " ([0-9.e+]+)\n");
  std::smatch m;
  return std::regex_search(r->body, m, line) ? std::stod(m[1]) : -1;
}

TEST_F(ServiceHardeningTest, HeldConnectionsCannotLockOutTheControlPlane) {
  const struct {
    const char* what;
    int configured;     // max_http_connections, 0 for none
    int openFileLimit;  // of the process, 0 for the test's own
    int limit;          // in force
  } cases[] = {
      {"a configured limit", 20, 0, 20},
      {"the limit derived from 256 open files", 0, 256, 256 - 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.configured > 0) {
      dir_.write("config/service.json", fmt::format(R"({{"max_http_connections":{}}})", c.configured));
    } else {
      // Removes the file the case before left behind, as its configured limit would otherwise
      // still hold. A file that is not there is no error.
      std::filesystem::remove(dir_.file("config/service.json"));
    }
    auto service = ServiceProcess::startAndWait(dir_.path(), ServiceProcess::Streams::kFiles, c.openFileLimit);
    // Keep-alive connections left idle after a request, then connections
    // that never send a byte, together well beyond the limit (and, in the
    // second case, beyond the process's open files).
    std::vector<std::unique_ptr<HttpClient>> keptAlive;
    // Once the limit is reached, a further client can get its 200 only if an older idle connection
    // is closed for it. With the limit of 192 this loop opens 212 connections and the silent ones
    // add another 212, 424 in all against 256 open files.
    for (int i = 0; i < c.limit + 20; ++i) {
      keptAlive.push_back(std::make_unique<HttpClient>("127.0.0.1", 8201));
      auto r = keptAlive.back()->Get("/allStatus");
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->status, 200);
    }
    std::vector<int> silent;
    for (int i = 0; i < c.limit + 20; ++i) silent.push_back(testing::openConnection("127.0.0.1", 8201));
    std::this_thread::sleep_for(200ms);
    // status() makes a new connection in each round, so getting in is tested five times, not just
    // once.
    for (int round = 0; round < 5; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(status(), kUnmovedStatus);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
    HttpClient reader("127.0.0.1", 8201);
    // The reader's own connection is open while it asks, so at least 1 is expected, and the -1 of
    // a failed reading is caught too.
    const double open = metric(reader, "uvivi_http_connections_open");
    EXPECT_GE(open, 1);
    EXPECT_LE(open, c.limit);
    for (int fd : silent) ::close(fd);
    const std::string log = service->stderrText();
    const std::string line = fmt::format("HTTP 连接数已达上限 {}，关闭等待最久的空闲连接\n", c.limit);
    size_t lines = 0;
    // Counts the occurrences of the message. One is expected although far more connections than
    // the limit were opened, so the log does not grow with the number of connections closed.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
  }
}

}  // namespace
}  // namespace uvivi
