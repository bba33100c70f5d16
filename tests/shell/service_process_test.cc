// The whole executable, in a working directory with small data files.
#include <gtest/gtest.h>
#include <signal.h>
#include "tests/support/http_client.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/service/ctl/commands.h"
#include "core/service/truth/line_file.h"
#include "core/service/truth/truth_log.h"
#include "tests/support/service_process.h"
#include "tests/support/test_broker.h"
#include "tests/support/test_files.h"
#include "tests/support/test_subscriber.h"
#include "tests/support/wait_until.h"

namespace uvivi {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::TempDir;

// The whole of standard output when no address is given. The tests compare it for equality, so
// another line there would fail them.
constexpr const char* kListening = "服务正在监听端口 :8201\n";

// The port is fixed, so tests of this fixture cannot run side by side on one host. The service is
// a local of the test body and is destroyed before dir_, the directory it works in.
class ServiceProcessTest : public ::testing::Test {
 protected:
  ServiceProcessTest() { testing::writeSampleData(dir_); }
  // Starts the service and waits until it answers on port 8201.
  std::unique_ptr<ServiceProcess> startService() { return ServiceProcess::startAndWait(dir_.path()); }
  TempDir dir_;
  testing::HttpClient client_{"127.0.0.1", 8201};
};

TEST_F(ServiceProcessTest, StartsAndAnswersTheStartUpStatus) {
  auto service = startService();
  EXPECT_EQ(service->stdoutText(), kListening);
  auto r = client_.Get("/allStatus");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"is_running":false,"point1_total_coal":2000000,"point2_total_coal":0,"speed_multiplier":1})");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // The log can lag behind the first answer, so the test waits for this line before it checks the
  // form of the whole text. The 1 is the number of alarm types in the sample data.
  EXPECT_TRUE(service->waitForStderr("Alarm 事件类型数量: 1\n", 5s)) << service->stderrText();
  const std::regex prefixed(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n)+)");
  EXPECT_TRUE(std::regex_match(service->stderrText(), prefixed)) << service->stderrText();
}

// /stop is sent although no run is on: it still logs two lines, and they are the ones that could
// be lost if the process ended before its log was written out.
TEST_F(ServiceProcessTest, TerminationSignalsEndTheProcessAfterItsLogIsWritten) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto service = startService();
    auto r = client_.Post("/stop", "", "text/plain");
    ASSERT_TRUE(r);
    ASSERT_EQ(::kill(service->pid(), signal), 0);  // at once: the lines of the stop may still wait for the writer
    // The shell's convention for an end by signal: 128 + 15 = 143 for SIGTERM and 128 + 2 = 130
    // for SIGINT.
    EXPECT_EQ(service->waitForExit(10s), 128 + signal);
    // Read after the exit, when nothing more can be added, so a line missing now was lost and is
    // not merely late.
    const std::string log = service->stderrText();
    EXPECT_NE(log.find("收到 /stop 请求\n"), std::string::npos) << log;
    EXPECT_NE(log.find("模拟已停止\n"), std::string::npos) << log;
  }
}

// A container's entry point is the first process of its PID namespace, for
// which the kernel ignores a signal's default action: `docker stop` would
// wait and then kill it.
TEST_F(ServiceProcessTest, TerminationSignalsEndTheProcessAlsoAsTheFirstOfAPidNamespace) {
  // Making such a namespace takes rights that a build machine or container may not grant, so the
  // test is skipped there and does not fail.
  if (!ServiceProcess::canMakePidNamespace()) GTEST_SKIP() << "no PID namespace can be made here";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto service = ServiceProcess::startAndWait(dir_.path(), ServiceProcess::Streams::kFiles, 0,
                                                ServiceProcess::PidNamespace::kOwn);
    ASSERT_TRUE(client_.Post("/stop", "", "text/plain"));
    // Sent from outside the namespace, where SIGTERM and SIGINT still have no effect on its first
    // process unless that process handles them. An exit therefore shows that the service deals
    // with both signals itself.
    ASSERT_EQ(::kill(service->pid(), signal), 0);
    EXPECT_EQ(service->waitForExit(5s), 128 + signal);
    EXPECT_NE(service->stderrText().find("模拟已停止\n"), std::string::npos) << service->stderrText();
  }
}

TEST_F(ServiceProcessTest, FatalStartUpCasesExitWithStatusOne) {
  // A null content removes the file, otherwise the content replaces it. The second and third cases
  // use the same data to check two log lines: the alarm types are counted first, giving 1, and
  // then the missing type 12 ends the start.
  const struct {
    const char* file;
    const char* content;
    const char* message;
    bool listening;
  } cases[] = {
      {"data/route_CoalMineToPort3.json", nullptr, "路线文件不存在: ./data/route_CoalMineToPort3.json\n", false},
      {"data/keloTemplateAlarm.json", R"({"11":[]})", "Alarm 事件类型数量: 1\n", false},
      {"data/keloTemplateAlarm.json", R"({"11":[]})", "报警事件文件中未找到事件类型 '12'\n", false},
      {"data/keloTemplateroute1.json", "{\"0\":[5]}", "加载 route1 事件失败: 无法解析事件 JSON 数据: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Restores the sample files first, so the damage done by one case does not decide the next.
    testing::writeSampleData(dir_);
    if (c.content) {
      dir_.write(c.file, c.content);
    } else {
      std::remove(dir_.file(c.file).c_str());
    }
    // Constructed directly, not through startAndWait, because this process is expected to end
    // without ever answering on its port.
    ServiceProcess service(dir_.path());
    EXPECT_EQ(service.waitForExit(10s), 1);
    EXPECT_NE(service.stderrText().find(c.message), std::string::npos) << service.stderrText();
    // The listening line comes after the data files are loaded, so a start that fails on them
    // leaves standard output empty.
    EXPECT_EQ(service.stdoutText(), "");
  }
}

TEST_F(ServiceProcessTest, HelpVersionAndAnUnknownOptionEndAtOnce) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "--listen HOST:PORT", ""},
      {{"--version"}, 0, "DevUviviService 1.", ""},
      {{"--no-such-option"}, 2, "", "--no-such-option"},
      // A settings directory that is not there would leave every setting,
      // an access token among them, at its default.
      {{"--config-dir", "no-such-dir"}, 1, "", "配置目录不存在或不是目录: no-such-dir (--config-dir)"},
      {{"--config-dir", ""}, 1, "", "--config-dir 为空: 配置目录必须是已有的目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The braces fill the launch with the arguments and no additional environment variables.
    ServiceProcess service(dir_.path(), ServiceProcess::Launch{c.args, {}});
    EXPECT_EQ(service.waitForExit(10s), c.status);
    EXPECT_NE(service.stdoutText().find(c.out), std::string::npos) << service.stdoutText();
    EXPECT_NE(service.stderrText().find(c.err), std::string::npos) << service.stderrText();
    // Status 2 stands for a command line that was not understood, and the usage text goes to
    // standard error with it. The settings directory cases end with 1, like the other failed
    // starts.
    if (c.status == 2) {
      EXPECT_NE(service.stderrText().find("Usage:"), std::string::npos);
    }
  }
}

// A second copy beside the first: its own address, data and settings
// directories (the last from the environment), its own shard.
TEST_F(ServiceProcessTest, ASecondCopyOnAnotherAddressReadsItsOwnDirectories) {
  auto first = startService();
  // The second copy runs in the directory named empty, which has neither data nor settings. If it
  // ignored the option or the variable and looked in its working directory, it would end on the
  // missing files or show default settings.
  TempDir other, empty;
  testing::writeSampleData(other);
  other.write("settings/service.json", R"({"shard": {"index": 1, "count": 2}, "log_records": false})");
  // The 8202 that closes the launch has to agree with the port in --listen, as the first copy
  // still answers on 8201.
  auto second = ServiceProcess::startAndWait(
      empty.path(), ServiceProcess::Launch{{"--listen", "127.0.0.1:8202", "--data-dir", other.file("data")},
                                           {{"UVIVI_CONFIG_DIR", other.file("settings")}},
                                           8202});
  EXPECT_EQ(second->stdoutText(), "服务正在监听端口 127.0.0.1:8202\n");
  ASSERT_TRUE(second->waitForStderr("生效设置: ", 5s)) << second->stderrText();
  const std::string log = second->stderrText();
  EXPECT_NE(log.find("数据目录 " + other.file("data") + ";"), std::string::npos) << log;
  EXPECT_NE(log.find("记录每条数据 否"), std::string::npos) << log;
  // The log names both where the directory setting came from, here the environment variable, and
  // the file that was read from it.
  EXPECT_NE(log.find(", 分片 1/2, 监听地址 127.0.0.1:8202, 配置目录 " + other.file("settings") +
                     " (环境变量 UVIVI_CONFIG_DIR) (" + other.file("settings") + "/service.json)"),
            std::string::npos)
      << log;
  testing::HttpClient secondClient("127.0.0.1", 8202);
  auto fleet = secondClient.Get("/fleet");
  ASSERT_TRUE(fleet && fleet->status == 200);
  // Both sides are parsed, so the comparison does not depend on key order or spacing. The first
  // copy, without such a setting, reports shard 0 of 1.
  EXPECT_EQ(nlohmann::json::parse(fleet->body)["shard"], nlohmann::json::parse(R"({"index":1,"count":2})"));
  EXPECT_EQ(nlohmann::json::parse(client_.Get("/fleet")->body)["shard"],
            nlohmann::json::parse(R"({"index":0,"count":1})"));
  // One address only: the same port on another loopback address is closed.
  testing::HttpClient elsewhere("127.0.0.2", 8202);
  EXPECT_FALSE(elsewhere.Get("/allStatus"));
  EXPECT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->waitForExit(10s), 128 + SIGTERM);
  EXPECT_TRUE(client_.Get("/allStatus"));  // the first one serves on
}

TEST_F(ServiceProcessTest, TakenPortWritesTheLineThenFails) {
  auto first = startService();
  // Not startAndWait: a probe of port 8201 would be answered by the first copy and take the second
  // for started.
  ServiceProcess second(dir_.path() /* same data */);
  EXPECT_EQ(second.waitForExit(10s), 1);
  // The line is written before the port is taken, so it appears even though the start then fails.
  // Seeing it does not prove that the service listens; an answered request does.
  EXPECT_EQ(second.stdoutText(), kListening);
  EXPECT_NE(second.stderrText().find("address already in use"), std::string::npos) << second.stderrText();
  EXPECT_TRUE(client_.Get("/allStatus"));  // the first one still serves alone
}

TEST_F(ServiceProcessTest, WholeRunOverHttpAgainstAnAuthenticatedBroker) {
  // The broker refuses clients without the password, so a message that reaches the subscriber
  // shows that the service read it from broker.json and logged in with it.
  testing::TestBroker broker(testing::BrokerConfig{.requireAuth = true, .password = "s3cret-Pw"});
  testing::TestSubscriber subscriber(broker.host(), "brok_demo", "s3cret-Pw");
  dir_.write("config/broker.json", R"({"host":")" + broker.host() + R"(","password":"s3cret-Pw"})");
  // Replaces the sample alarms with two known ones under type 12, the type the service insists on
  // at start-up.
  dir_.write("data/keloTemplateAlarm.json", R"({"12":[{"状态":"离线"},{"状态":"犯困"}]})");
  auto service = startService();
  client_.set_read_timeout(60, 0);
  // Set before the start so that the run is fast from its beginning and the records below arrive
  // within their waiting times.
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier":100})", "application/json")->status, 200);
  const std::string body =
      R"({"main_order_number":"MO7","start_date_time":"2020-01-01 00:00:00","end_date_time":"2020-01-01 10:00:00",)"
      R"("frequency":1,"load_weight":30,"truck_count":1,"coal_pickup_order":"C7"})";
  auto started = client_.Post("/start", body, "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(started->body, "模拟已启动");
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/event", 1, 15s));
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 20, 60s)) << service->stderrText().substr(0, 3000);
  EXPECT_GE(subscriber.count("vehicle/sim/alarm"), 1u);
  auto status = client_.Get("/allStatus");
  EXPECT_NE(status->body.find(R"("is_running":true)"), std::string::npos);
  auto stopped = client_.Post("/stop", "", "text/plain");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "模拟已停止");
  EXPECT_NE(client_.Get("/allStatus")->body.find(R"("is_running":false)"), std::string::npos);
  // Counted after /stop has been answered, then again 300 ms later. Equal counts mean that the
  // trucks had already stopped publishing when the answer was sent.
  const size_t records = subscriber.count("vehicle/sim/data");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(subscriber.count("vehicle/sim/data"), records);
  // A record is a JSON array, so its fields are found by position. A change to their order would
  // break readers of the topic and shows here at 22 and 26.
  const auto first = nlohmann::json::parse(subscriber.payloads("vehicle/sim/data").front());
  EXPECT_EQ(first[22], "Truck-1");
  EXPECT_EQ(first[26], "PAC000000002");
  const std::string log = service->stderrText();
  // Gives the position of a text's first occurrence, so comparing two positions checks the order
  // in which the lines were logged.
  const auto at = [&](const std::string& text) { return log.find(text); };
  EXPECT_LT(at("收到 /start 请求"), at("模拟已启动\n"));
  EXPECT_LT(at("模拟已启动\n"), at("卡车 1 开始发送所有事件"));
  EXPECT_LT(at("收到 /stop 请求"), at("所有车辆模拟已停止"));
  // The password must not appear on either output stream, though the service used it to connect.
  EXPECT_EQ(log.find("s3cret-Pw"), std::string::npos);
  EXPECT_EQ(service->stdoutText().find("s3cret-Pw"), std::string::npos);
}

// A whole run with the log in its JSON form (UVIVI_LOG_FORMAT), at debug,
// with the access log and an access token: every line of standard error is
// one JSON object with its time in UTC, its level and its text, the lines
// about a truck or a request carry their fields, the alarms are quoted as
// JSON, no line holds the token, and the signal that ends the process has a
// line of its own.
TEST_F(ServiceProcessTest, AWholeRunLoggedAsJsonParsesLineByLine) {
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  const std::string token = "tok-9f2c61d0aa";
  dir_.write("config/broker.json", R"({"host":")" + broker.host() + R"("})");
  dir_.write("config/service.json",
             R"({"log_level": "debug", "access_log": true, "api_token": ")" + token + R"("})");
  dir_.write("data/keloTemplateAlarm.json", R"({"12":[{"状态":"离线"},{"状态":"犯困"}]})");
  ServiceProcess::Launch launch;
  launch.environment = {{"UVIVI_LOG_FORMAT", "json"}};
  auto service = ServiceProcess::startAndWait(dir_.path(), launch);
  client_.set_read_timeout(60, 0);
  // Sent with the requests that are meant to succeed, since the token set above is asked of them
  // too.
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + token},
                                                              {"Content-Type", "application/json"}};
  ASSERT_EQ(client_.send("POST", "/setSpeed", R"({"multiplier":100})", auth)->status, 200);
  const std::string body =
      R"({"main_order_number":"MO8","start_date_time":"2020-01-01 00:00:00","end_date_time":"2020-01-01 10:00:00",)"
      R"("frequency":1,"load_weight":30,"truck_count":1,"coal_pickup_order":"C8"})";
  ASSERT_EQ(client_.send("POST", "/start", body, auth)->status, 200);
  // Here the token stands in the URL, where the access log could pick it up. The search of the
  // whole log for the token below therefore also covers the query string of a refused request.
  ASSERT_EQ(client_.Get("/allStatus?token=" + token)->status, 401);  // a token only in the header
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/data", 5, 60s)) << service->stderrText().substr(0, 3000);
  ASSERT_EQ(client_.send("POST", "/stop", "", auth)->status, 200);
  // Waits for the run's last message before the signal is sent, so that the shutdown line is the
  // last of the log, as the end of this test expects.
  ASSERT_TRUE(service->waitForStderr("所有车辆模拟已停止", 10s));
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->waitForExit(10s), 128 + SIGTERM);

  const std::string log = service->stderrText();
  EXPECT_EQ(log.find(token), std::string::npos);
  // Keeps the parsed lines in the order they were written; the searches below return the first
  // match, and the shutdown check takes the last element.
  std::vector<nlohmann::json> lines;
  std::istringstream in(log);
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::set<std::string> levels{"debug", "info", "warn", "error"};
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    // accept only tests the syntax, so a bad line ends the test with its text in the trace instead
    // of an exception from parse.
    ASSERT_TRUE(nlohmann::json::accept(line));
    const auto json = nlohmann::json::parse(line);
    ASSERT_TRUE(json.is_object());
    // value gives an empty string when the key is missing, which matches neither the time pattern
    // nor the set of levels, so a missing field fails like a wrong one.
    EXPECT_TRUE(std::regex_match(json.value("ts", ""), utc));
    EXPECT_TRUE(levels.contains(json.value("level", "")));
    EXPECT_TRUE(json["msg"].is_string());
    lines.push_back(json);
  }
  // Guards against a nearly empty log, for which the loop above would pass without having checked
  // much.
  ASSERT_GT(lines.size(), 50u);
  // Returns the first line whose message starts with the given text, or JSON null, which the
  // is_object checks of the callers catch. The return type is spelled out because the two return
  // statements have different types.
  const auto find = [&](const std::string& start) -> nlohmann::json {
    for (const auto& line : lines) {
      if (line["msg"].get<std::string>().starts_with(start)) return line;
    }
    return nullptr;
  };
  const nlohmann::json settings = find("生效设置");
  ASSERT_TRUE(settings.is_object());
  EXPECT_NE(settings["msg"].get<std::string>().find(", 日志格式 json, 日志级别 debug"), std::string::npos);

  const nlohmann::json record = find("卡车 1 (");
  ASSERT_TRUE(record.is_object()) << log.substr(0, 3000);
  EXPECT_EQ(record["level"], "debug");
  EXPECT_EQ(record["truck"], 1);
  EXPECT_EQ(record["fleet"], "route2");
  EXPECT_TRUE(record["vin"].is_string() && !record["vin"].get<std::string>().empty());
  const std::string recordText = record["msg"];
  // The message is a lead-in, a colon with a space, and then the record itself. Skipping those two
  // characters leaves the JSON array, whose position 22 holds the truck's name just as in the
  // published records.
  EXPECT_EQ(nlohmann::json::parse(recordText.substr(recordText.find(": ") + 2))[22], "Truck-1");

  const nlohmann::json alarm = find("卡车 1 正在发送异常状态事件 ");
  ASSERT_TRUE(alarm.is_object());
  const std::string alarmText = alarm["msg"];
  // Parsing everything after the first colon and space shows that the alarm is quoted as JSON to
  // the end of the message, with nothing behind it.
  const auto quoted = nlohmann::json::parse(alarmText.substr(alarmText.find(": ") + 2));
  EXPECT_TRUE(quoted.contains("状态")) << alarmText;

  const nlohmann::json start = find("HTTP 127.0.0.1:");
  ASSERT_TRUE(start.is_object());
  bool sawStart = false, sawRefusal = false;
  for (const auto& line : lines) {
    // The status field tells the lines about requests from the others, which are passed over.
    if (!line.contains("status")) continue;
    EXPECT_TRUE(line["client"].get<std::string>().starts_with("127.0.0.1:")) << line;
    EXPECT_TRUE(line["ms"].is_number() && line["bytes"].is_number()) << line;
    // Kept across the loop, so one matching line anywhere is enough. The path of the refused
    // request is expected without its query, which held the token.
    sawStart = sawStart || (line["path"] == "/start" && line["method"] == "POST" && line["status"] == 200);
    sawRefusal = sawRefusal || (line["path"] == "/allStatus" && line["status"] == 401);
  }
  EXPECT_TRUE(sawStart && sawRefusal) << log.substr(0, 3000);

  // The line about the signal must be the last one and still reach the log before the process
  // ends. It reports no run because /stop had ended it.
  const nlohmann::json shutdown = lines.back();
  EXPECT_EQ(shutdown["msg"], "收到信号 SIGTERM, 服务退出: 模拟未在运行中");
  EXPECT_EQ(shutdown["signal"], "SIGTERM");
  EXPECT_EQ(shutdown["running"], false);
}

// The service killed (SIGKILL) while it writes a run's truth, under the
// directory UVIVI_RUNS_DIR names: the truth reads up to its last whole
// frame, run.json still says it is incomplete, and reconcile says so.
TEST_F(ServiceProcessTest, AServiceKilledMidRunLeavesATruthThatReconcileCallsIncomplete) {
  testing::TestBroker broker;
  testing::TestSubscriber subscriber(broker.host());
  dir_.write("config/broker.json", R"({"host":")" + broker.host() + R"("})");
  // Neither of the two nested directories is made by the test; the service has to create both.
  const std::string runs = dir_.file("kept/runs");
  auto service = ServiceProcess::startAndWait(dir_.path(), ServiceProcess::Launch{{}, {{"UVIVI_RUNS_DIR", runs}}});
  ASSERT_EQ(client_.Post("/setSpeed", R"({"multiplier":100})", "application/json")->status, 200);
  const std::string body =
      R"({"main_order_number":"MO7","start_date_time":"2020-01-01 00:00:00","end_date_time":"2020-01-01 10:00:00",)"
      R"("frequency":1,"load_weight":30,"truck_count":3,"coal_pickup_order":"C7","truth":true})";
  ASSERT_EQ(client_.Post("/start", body, "application/json")->status, 200);
  // Thirty alarms show that the run is well under way, so there is truth to be written before the
  // file is looked at.
  ASSERT_TRUE(subscriber.waitForCount("vehicle/sim/alarm", 30, 30s));
  // A frame or two written, then the kill.
  std::vector<std::string> dirs;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        // The condition is evaluated again and again, so the list is emptied first; otherwise
        // entries would pile up and the size would no longer be 1.
        dirs.clear();
        for (const auto& entry : std::filesystem::directory_iterator(runs)) dirs.push_back(entry.path());
        std::error_code ec;
        // For a missing file file_size returns the largest possible value, which is above 200, so
        // the error code must be tested as well, and after the call that sets it. The size check
        // comes second, when dirs[0] is known to exist.
        return dirs.size() == 1 && std::filesystem::file_size(dirs[0] + "/truth.ndjson.zst", ec) > 200 && !ec;
      },
      20s));
  // SIGKILL cannot be handled, so the service gets no chance to finish its last frame or to mark
  // the run as complete.
  ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
  ASSERT_TRUE(service->waitForExit(5s));
  // The file may end in the middle of a frame. Reading must still succeed and return the lines of
  // the whole frames before it, each of them valid JSON.
  const auto lines = readTruthLines(dirs[0] + "/truth.ndjson.zst");
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_FALSE(lines.value().lines.empty());
  for (const auto& line : lines.value().lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  std::ifstream runJson(dirs[0] + "/run.json");
  // run.json is there although the run never ended, so it is written early with complete set to
  // false. That is what lets a broken run be told from a finished one.
  EXPECT_EQ(nlohmann::json::parse(runJson)["complete"], false);

  // What arrived, as a capture would have it.
  const std::string received = dir_.file("received.ndjson.zst");
  {
    // The block ends the writer's life before the file is read, and close is checked first so that
    // an unfinished capture is not mistaken for lost messages.
    auto capture = LineFileWriter::create(received);
    ASSERT_TRUE(capture.ok());
    for (const auto& m : subscriber.messages()) {
      // One line per message, with its topic and a hash in place of the payload. The time is 0
      // throughout, as the subscriber's arrival times are not used here.
      capture.value()->add(nlohmann::json({{"t", 0}, {"topic", m.topic}, {"payload_hash", payloadHash(m.payload)}}).dump());
    }
    ASSERT_TRUE(capture.value()->close().ok());
  }
  // Six entries, matching the count passed below. The pointers stay valid because dirs and
  // received are not changed before the call.
  const char* argv[] = {"devuvivictl", "reconcile", "--truth", dirs[0].c_str(), "--received", received.c_str()};
  std::ostringstream out, err;
  // The command runs inside the test process. The lambda answers each lookup with null, so the
  // environment of the machine running the test does not affect the result.
  EXPECT_EQ(ctl::runControl(6, argv, out, err, [](const char*) -> const char* { return nullptr; }), 1) << err.str();
  EXPECT_NE(out.str().find("运行记录不完整: run.json 没有运行结束的记录"), std::string::npos) << out.str();
}

// Requests no well-behaved client sends, each on a connection of its own.
TEST_F(ServiceProcessTest, MalformedAndHostileRequests) {
  auto service = startService();
  const std::string setSpeed = R"({"multiplier":2})";
  // The headers must bring their own line ends; the empty line that closes the head is added here.
  // This lets a case send lengths that are wrong or repeated.
  const auto post = [](const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body;
  };
  const auto sized = [&](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
  // 1 << 20 is 1048576 bytes. The JSON overwrites as many spaces as it is long, so the size stays
  // the same, and the spaces behind it are valid JSON whitespace. One more space gives the
  // smallest body that is refused.
  std::string exactly(1 << 20, ' ');
  exactly.replace(0, setSpeed.size(), setSpeed);
  const std::string oneMore = exactly + " ";
  // Chunk sizes are hexadecimal: 5 bytes, then b for 11, which add up to the 16 bytes of the JSON.
  // The cut falls inside the key, so the body parses only if the chunks are joined properly.
  const std::string chunked = "5\r\n{\"mul\r\nb\r\ntiplier\":3}\r\n0\r\n\r\n";
  std::string bigChunks;
  // Hexadecimal 10000 is 65536 bytes, so 16 chunks make exactly 1 MiB and the 17th goes over it.
  // The 20 chunks come to 1310720 bytes, with no total announced beforehand.
  for (int i = 0; i < 20; ++i) bigChunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  bigChunks += "0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;  // the reply's body starts with this
    bool closes;       // the server ends the connection after the reply
    // Closes the sending side after the request. The case that uses it announces 100 bytes and
    // sends 16, and the end of input tells the server that the other 84 will not come.
    bool halfClose = false;
  } cases[] = {
      {"head above 1 MiB", "GET /allStatus HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       431, "", true},
      {"request line above 1 MiB", "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 431, "", true},
      {"two Content-Length values", post("/setSpeed", "Content-Length: 16\r\nContent-Length: 17\r\n", setSpeed), 400,
       "", true},
      {"negative Content-Length", post("/setSpeed", "Content-Length: -5\r\n", setSpeed), 400, "", true},
      {"Content-Length not a number", post("/setSpeed", "Content-Length: 1e23\r\n", setSpeed), 400, "", true},
      {"100 MiB announced, never sent", post("/setSpeed", "Content-Length: 104857600\r\n", ""), 413, "请求体过大\n",
       true},
      {"body shorter than announced", post("/setSpeed", "Content-Length: 100\r\n", setSpeed), 400, "", true, true},
      {"lower-case get", "get /allStatus HTTP/1.1\r\nHost: t\r\n\r\n", 405, "仅支持GET方法\n", false},
      {"FOO on /setSpeed", "FOO /setSpeed HTTP/1.1\r\nHost: t\r\n\r\n", 405, "仅支持 POST 方法\n", false},
      {"PROPFIND on /start", "PROPFIND /start HTTP/1.1\r\nHost: t\r\n\r\n", 405, "仅支持 POST 方法\n", false},
      {"lower-case post on /stop", "post /stop HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405,
       "仅支持 POST 方法\n", false},
      {"FOO on an unknown path", "FOO /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", 404, "", false},
      {"body of exactly 1 MiB", post("/setSpeed", sized(exactly), exactly), 200, "速度倍数已设置为 2.00", false},
      {"body of 1 MiB and one byte", post("/setSpeed", sized(oneMore), oneMore), 413, "请求体过大\n", true},
      {"chunked body", post("/setSpeed", "Transfer-Encoding: chunked\r\n", chunked), 200, "速度倍数已设置为 3.00",
       false},
      {"chunked body above 1 MiB", post("/setSpeed", "Transfer-Encoding: chunked\r\n", bigChunks), 413,
       "请求体过大\n", true},
  };
  // The order of the cases matters: the accepted ones set the speed to 2 and then to 3, and the
  // check after the loop expects 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = testing::rawExchange("127.0.0.1", 8201, c.request, 3s, c.halfClose);
    EXPECT_EQ(r.status(), c.status) << r.text.substr(0, 300);
    // The first empty line ends the reply's head, so the body starts four bytes further on. Only
    // its beginning is compared, and a case with no expected text just needs a complete head.
    const size_t bodyAt = r.text.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << r.text.substr(0, 300);
    EXPECT_TRUE(r.text.substr(bodyAt + 4).starts_with(c.body)) << r.text.substr(0, 300);
    // Checks both directions: after a refusal that leaves the end of the request in doubt the
    // connection must close, while a wrong method with clear framing must leave it open.
    EXPECT_EQ(r.closed, c.closes) << r.text.substr(0, 300);
  }
  // Every method token reached its handler, which logged the request.
  const std::string log = service->stderrText();
  EXPECT_NE(log.find("无效的方法: PROPFIND\n"), std::string::npos) << log;
  EXPECT_EQ(service->waitForStderr("收到 /setSpeed 请求", 1s), true);
  // The refusals left the service as it was, and it still answers.
  auto status = client_.Get("/allStatus");
  ASSERT_TRUE(status);
  // The value 3 comes from the chunked request. The oversized one after it must not have changed
  // it.
  EXPECT_NE(status->body.find(R"("speed_multiplier":3})"), std::string::npos) << status->body;
  // IPv6 loopback, where the host has it.
  if (const int probe = testing::openConnection("::1", 8201); probe >= 0) {
    ::close(probe);
    testing::HttpClient v6("::1", 8201);
    auto r = v6.Get("/allStatus");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Connections that never finish a request cost no thread and do not keep
// the control plane from answering.
TEST_F(ServiceProcessTest, ThousandsOfIdleConnectionsCostNoThread) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 4200) GTEST_SKIP() << "too few descriptors for this test: " << files.rlim_max;
  // A process may raise its soft limit up to the hard one without special rights. The test needs
  // this itself, as it holds 2000 sockets open.
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  auto service = startService();
  // The service raised its own soft limit to the hard one.
  std::ifstream limits("/proc/" + std::to_string(service->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // Skips the 14 letters of the name and one space; the stream passes over the remaining
    // padding. The two limits are compared as text, so the word unlimited works as well as a
    // number.
    std::istringstream fields(line.substr(15));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }
  // Taken once the service has answered, so the threads of its start-up are already counted and do
  // not look like a cost of the connections.
  const int threadsBefore = service->threadCount();
  std::vector<int> held;
  for (int i = 0; i < 2000; ++i) {
    const int fd = testing::openConnection("127.0.0.1", 8201);
    ASSERT_GE(fd, 0) << i;
    // Half of the connections stay silent and the other half stop in the middle of a header, so
    // both a request not begun and one not finished are held open.
    if (i % 2 == 1) {
      const std::string partial = "GET /allStatus HTTP/1.1\r\nHost: t\r\nX-Half: ";
      // With MSG_NOSIGNAL a connection closed by the server makes send return an error, which the
      // assertion reports, instead of a SIGPIPE that would end the test process.
      ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    }
    held.push_back(fd);
  }
  // Gives the service time to accept the last connections, so that threads made for them would be
  // in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service->threadCount(), threadsBefore);
  testing::HttpClient fresh("127.0.0.1", 8201);
  for (int i = 0; i < 20; ++i) {
    auto r = fresh.Get("/allStatus");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace uvivi
