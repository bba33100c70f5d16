/*
 * Runs the whole start-up of the service against a temporary directory of sample data and checks
 * the returned Status, the settings it filled in and the exact lines it logged. A test writes its
 * config files first, enters the directory, then calls runStartup on a Service that logs into
 * memory; overrides and environment lookups must be in place before that call. Tables of cases
 * share the one directory, so a file written for one case stays until a later case rewrites or
 * removes it, while the Service is built anew per case. Fatal settings come back as a failed
 * Status whose text is compared. A few tests call the environment and directory helpers directly
 * on a bare Settings instead.
 */
#include "core/service/shell/startup.h"
#include "core/service/shell/command_line.h"

#include "core/service/shell/http_server.h"
#include "core/service/shell/service_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/captured_log.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

// googletest builds a new fixture for each test, so files left in the directory by one test cannot
// reach another.
class StartupTest : public ::testing::Test {
 protected:
  // The sample holds what a start needs but sets no broker or service options: with nothing added
  // the settings line reports the defaults. Tests add just the config file they are about.
  StartupTest() { testing::writeSampleData(dir_); }
  // Config and data paths such as ./config/broker.json are relative, so the working directory is
  // changed around the call. The Service is the fixture's own, which lets a test look at its
  // settings and log afterwards.
  Status start() {
    ScopedChdir cd(dir_.path());
    return runStartup(state_);
  }
  // The start-up in the test's directory with a state of its own, for a
  // case of a table.
  Status startAnew(const EnvironmentLookup& environment = noEnvironment) {
    // The log and the Service end with this call and just the Status survives. That suits cases
    // expected to fail, and it keeps state_ from being started a second time.
    testing::CapturedLog caseLog;
    Service state(caseLog);
    ScopedChdir cd(dir_.path());
    return runStartup(state, environment);
  }
  // A null result stands for a variable that is not set. As startAnew's default it keeps the
  // variables of the machine running the tests out of the outcome.
  static const char* noEnvironment(const char*) { return nullptr; }
  // An environment with UVIVI_API_TOKEN=`token` when it is given.
  static EnvironmentLookup tokenEnvironment(const char* token) {
    // The lookup captures the pointer, not the text, so the token must outlive it. The cases pass
    // string literals, which do.
    return [token](const char* name) { return std::string_view(name) == "UVIVI_API_TOKEN" ? token : nullptr; };
  }
  // The order of these members matters: state_ is built from log_, so log_ must be declared before
  // it, and members are destroyed in reverse.
  TempDir dir_;
  testing::CapturedLog log_;
  Service state_{log_};
};

// The complete log is compared, so an added, dropped or reordered line fails here. This is the one
// test that pins the order: route 1, route 2, alarm, then the settings line last, which other
// tests rely on when they read lines().back().
TEST_F(StartupTest, LoadsTheThreeSetsWithTheirLogLines) {
  ASSERT_TRUE(start().ok());
  const std::string data = dir_.path() + "/data/";
  // Template paths are logged with the absolute data directory although the setting is relative.
  // The connection limit is asked from defaultConnectionLimit() at run time and not written as a
  // number, since it need not be equal on two machines.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                                    "加载事件文件: " + data + "keloTemplateroute1.json",
                                    "成功加载事件数据，包含 2 类事件",
                                    "Route1 事件类型数量: 2",
                                    "加载事件文件: " + data + "keloTemplateroute2.json",
                                    "成功加载事件数据，包含 1 类事件",
                                    "Route2 事件类型数量: 1",
                                    "加载事件文件: " + data + "keloTemplateAlarm.json",
                                    "成功加载事件数据，包含 1 类事件",
                                    "Alarm 事件类型数量: 1",
                                    "生效设置: MQTT 代理 127.0.0.1:1883, 用户 brok_demo (默认值); 数据目录 " +
                                        dir_.path() + "/data; 同时在途车辆上限 118, 每次运行车辆上限 118, "
                                        "记录每条数据 是, 随机种子 启动时间, HTTP 连接上限 " +
                                        std::to_string(defaultConnectionLimit()) + " (默认值)",
                                }));
}

// With a fleets.json the fleets, their templates and their names on the settings line come from
// that file, in the file's order. The second half checks which faults in it end the start-up.
TEST_F(StartupTest, AFleetFileInTheSettingsDirectoryReplacesTheTwoFleets) {
  // The first fleet names a template file and the second does not, so both branches are covered by
  // one start.
  dir_.write("config/fleets.json", R"({"fleets": [
    {"name": "pit", "route_file": "./data/route_G7MainLine.json", "templates": "./data/keloTemplateroute2.json"},
    {"name": "port", "route_file": "./data/route_CoalMineToPort3.json"}]})");
  ASSERT_TRUE(start().ok());
  ASSERT_EQ(state_.settings.fleets.size(), 2u);
  EXPECT_EQ(state_.settings.fleets[0].name, "pit");
  ASSERT_EQ(state_.templates.fleets.size(), 2u);
  // Asserted, not just expected, because the next line dereferences the entry, and an entry is
  // empty for a fleet without templates.
  ASSERT_TRUE(state_.templates.fleets[0]);
  // The pit fleet uses the route 2 template file, which holds one event type, as the default
  // start's log also shows.
  EXPECT_EQ(state_.templates.fleets[0]->size(), 1u);
  EXPECT_FALSE(state_.templates.fleets[1]);  // no template file: no business events
  EXPECT_EQ(log_.countLines("pit 事件类型数量: 1"), 1u);
  // The commas and brackets in the search text tie the names to the fleets part of the settings
  // line, with the file they came from behind them.
  EXPECT_EQ(log_.countLines(", 车队 pit, port (./config/fleets.json) ("), 1u);
  // The map has the routes before the first start, in the fleets' order.
  EXPECT_EQ(state_.fleet.routes().size(), 2u);

  // An absent route file is reported with the path as it was written, while an absent template
  // file is reported with its absolute path and the system's reason. The last row breaks the lower
  // bound of 1 to 64 fleets.
  const struct {
    std::string fleets;
    std::string message;
  } fatal[] = {
      {R"({"fleets": [{"name": "pit", "route_file": "./data/none.json"}]})", "路线文件不存在: ./data/none.json"},
      {R"({"fleets": [{"name": "pit", "route_file": "./data/route_G7MainLine.json", "templates": "./data/none.json"}]})",
       "加载 pit 事件失败: 无法读取文件 " + dir_.path() + "/data/none.json: open " + dir_.path() +
           "/data/none.json: no such file or directory"},
      {R"({"fleets": []})", "车队配置文件格式错误 ./config/fleets.json: \"fleets\" 必须是 1 到 64 个车队的列表"},
  };
  for (const auto& c : fatal) {
    SCOPED_TRACE(c.fleets);
    // The file is overwritten in place, so a case sees its own fleets and nothing of the case
    // before it.
    dir_.write("config/fleets.json", c.fleets);
    auto err = startAnew();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), c.message);
  }
}

// An unknown key is a warning and not an error: the start goes on and the misspelt setting keeps
// its default. The same start also checks that neither the password nor the token reaches the log.
TEST_F(StartupTest, SettingsLineNamesTheFilesAndUnknownKeysAreWarnedOf) {
  dir_.write("config/broker.json", R"({"host":"10.1.2.3","username":"u1","password":"secret-pw","hots":"x"})");
  // In a raw string the \n stays two characters, so JSON decodes it and the key really contains a
  // line break. The expected warning shows it escaped again, which keeps the warning on one log
  // line.
  dir_.write("config/service.json", R"({"max_total_trucks": 20, "seed": 7, "log_record\n2": false,
                                        "max_http_connections": 50, "api_token": "tok-secret"})");
  ASSERT_TRUE(start().ok());
  const auto lines = log_.lines();
  // Guards the indexing from the end below, which would run out of range on a shorter log.
  ASSERT_GE(lines.size(), 3u);
  // The warnings come directly before the settings line, the broker file's first and the service
  // file's second. Counting from the end keeps the test independent of how many template lines
  // precede them.
  EXPECT_EQ(lines[lines.size() - 3], "配置文件 ./config/broker.json 中的未知键 \"hots\" 已忽略");
  EXPECT_EQ(lines[lines.size() - 2], "配置文件 ./config/service.json 中的未知键 \"log_record\\n2\" 已忽略");
  // The misspelt record switch was false in the file, yet the line still says records are logged,
  // so the value was not applied. The total of 20 trucks leaves the concurrent limit at 118, and a
  // host without a port keeps 1883.
  EXPECT_EQ(lines.back(), "生效设置: MQTT 代理 10.1.2.3:1883, 用户 u1 (./config/broker.json); 数据目录 " +
                              dir_.path() + "/data; 同时在途车辆上限 118, 每次运行车辆上限 20, 记录每条数据 是, "
                              "随机种子 7, HTTP 连接上限 50, 访问令牌 已设置 (./config/service.json)");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
  }
}

// Each row breaks one file and leaves the rest of the sample good, so the message can be traced to
// that file.
TEST_F(StartupTest, FatalCasesCarryTheirMessage) {
  const struct {
    const char* file;
    const char* content;  // nullptr: remove the file
    // Compared as a prefix: some rows stop where the parser's or the system's own wording begins.
    std::string message;
  } cases[] = {
      {"data/route_CoalMineToPort3.json", nullptr, "路线文件不存在: ./data/route_CoalMineToPort3.json"},
      {"data/route_G7MainLine.json", nullptr, "路线文件不存在: ./data/route_G7MainLine.json"},
      {"data/keloTemplateAlarm.json", R"({"11":[]})", "报警事件文件中未找到事件类型 '12'"},
      {"data/keloTemplateroute1.json", "[1]", "加载 route1 事件失败: 无法解析事件 JSON 数据: "},
      {"data/keloTemplateroute2.json", nullptr, "加载 route2 事件失败: 无法读取文件 "},
      {"data/keloTemplateAlarm.json", "{", "加载报警事件失败: 无法解析事件 JSON 数据: "},
      {"config/broker.json", R"({"host":5})", "MQTT配置文件格式错误 ./config/broker.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Puts back the data files that the previous row removed or spoiled. Without it a later row
    // would stop at the earlier fault and report the wrong file.
    testing::writeSampleData(dir_);
    // The sample does not restore or clear the broker file, so it is removed by hand. Removing a
    // file that is not there just returns an error, which is ignored.
    std::remove(dir_.file("config/broker.json").c_str());
    if (c.content) {
      dir_.write(c.file, c.content);
    } else {
      std::remove(dir_.file(c.file).c_str());
    }
    testing::CapturedLog stateLog;
    Service state(stateLog);
    ScopedChdir cd(dir_.path());
    auto err = runStartup(state);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err->message().starts_with(c.message)) << err->message();
  }
}

// Counterpart of the fatal alarm row with key 11: what start-up asks for is that type 12 is
// present, and its list may be empty.
TEST_F(StartupTest, EmptyAlarmListPassesAndBrokerFileApplies) {
  dir_.write("data/keloTemplateAlarm.json", R"({"12":[]})");
  dir_.write("config/broker.json", R"({"host":"127.9.9.9","username":"u","password":"secret-pw"})");
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(state_.settings.username, "u");
  // The password must arrive in the settings unchanged, while the loop below makes sure that no
  // log line carries it.
  EXPECT_EQ(state_.settings.password, "secret-pw");
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("secret-pw"), std::string::npos);
}

// A parser's usual message quotes the text near the fault, which in this file could be the
// password. The expected messages therefore give a line, a column and an offset, and nothing of
// the content.
TEST_F(StartupTest, MalformedBrokerFileNamesThePlaceNotTheContent) {
  // Offsets count from 0 and columns from 1. In the first row the stray x follows 24 bytes, so it
  // is offset 24, column 25. In the second, lines one and two take 2 and 15 bytes, and the
  // unclosed third line has 24, so the text ends at 17 + 24 = 41, column 25. The third row starts
  // with a byte order mark, which is refused at offset 0.
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {R"({"password":"s3cret-Pw" x})", "MQTT配置文件格式错误 ./config/broker.json: JSON 语法错误，位于第 1 行第 25 列 (偏移 24)"},
      {"{\n  \"host\": \"h\",\n  \"password\": \"s3cret-Pw",
       "MQTT配置文件格式错误 ./config/broker.json: JSON 语法错误，位于第 3 行第 25 列 (偏移 41)"},
      {"\xef\xbb\xbf{\"password\":\"s3cret-Pw\"}",
       "MQTT配置文件格式错误 ./config/broker.json: JSON 语法错误，位于第 1 行第 1 列 (偏移 0)"},
      {R"(["s3cret-Pw"])", "MQTT配置文件格式错误 ./config/broker.json: 顶层必须是对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir_.write("config/broker.json", c.content);
    testing::CapturedLog stateLog;
    Service state(stateLog);
    ScopedChdir cd(dir_.path());
    auto err = runStartup(state);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), c.message);
    // Searches for a part of the password, so an excerpt cut short would be noticed as well.
    EXPECT_EQ(err->message().find("s3cret"), std::string::npos);
  }
}

// Opening a FIFO for reading normally blocks until someone opens it for writing. Start-up has to
// notice that the path is no regular file; if it did not, this test would hang instead of failing
// with a message.
TEST_F(StartupTest, FifoInPlaceOfAFileIsRefusedNotWaitedOn) {
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"config/broker.json", "无法读取MQTT配置文件 ./config/broker.json: read ./config/broker.json: not a regular file"},
      {"data/keloTemplateAlarm.json", "加载报警事件失败: 无法读取文件 " + dir_.file("data/keloTemplateAlarm.json") +
                                          ": read " + dir_.file("data/keloTemplateAlarm.json") +
                                          ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Restores the alarm file and the other data, so that the FIFO is the one thing wrong in this
    // case.
    testing::writeSampleData(dir_);
    std::remove(dir_.file("config/broker.json").c_str());
    // mkfifo fails when the path exists, so the regular file has to go first. The config directory
    // must exist too; the result of creating it is ignored because it may already be there.
    std::remove(dir_.file(c.file).c_str());
    ::mkdir(dir_.file("config").c_str(), 0755);
    ASSERT_EQ(::mkfifo(dir_.file(c.file).c_str(), 0644), 0);
    testing::CapturedLog stateLog;
    Service state(stateLog);
    ScopedChdir cd(dir_.path());
    auto err = runStartup(state);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), c.message);
    // The FIFO is taken away before the next round writes the sample, since opening a FIFO for
    // writing with no reader can block too.
    std::remove(dir_.file(c.file).c_str());
  }
}

// Accepted limits are followed through to the object that enforces them, then a table of refused
// values is run, then a start with no service file shows the defaults.
TEST_F(StartupTest, ServiceFileSetsTheFleetLimits) {
  // Written as 20000.0 the number is still whole and is taken, whereas 1.5 in the table below is
  // refused: what counts is the value, not the spelling.
  dir_.write("config/service.json", R"({"max_concurrent_trucks": 10000, "max_total_trucks": 20000.0})");
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(state_.settings.maxConcurrentTrucks, 10000);
  EXPECT_EQ(state_.settings.maxTotalTrucks, 20000);
  // The settings alone do not limit anything; the slots must have been resized to match by the
  // time start-up returns.
  EXPECT_EQ(state_.truckSlots.capacity(), 10000);
  // Values are not converted: the text "5" is no number, and 0 or 1 is no boolean. The numeric
  // rows sit next to the bounds, 0 below 1 and 1000001 above 1000000. A lone brace fails at the
  // end of the text, offset 1, which is column 2.
  const struct {
    const char* content;
    std::string message;
  } cases[] = {
      {R"({"max_total_trucks": 0})", "服务配置文件格式错误 ./config/service.json: \"max_total_trucks\" 必须是 1 到 1000000 之间的整数"},
      {R"({"max_concurrent_trucks": 1.5})",
       "服务配置文件格式错误 ./config/service.json: \"max_concurrent_trucks\" 必须是 1 到 1000000 之间的整数"},
      {R"({"max_concurrent_trucks": "5"})",
       "服务配置文件格式错误 ./config/service.json: \"max_concurrent_trucks\" 必须是 1 到 1000000 之间的整数"},
      {R"({"max_total_trucks": 1000001})", "服务配置文件格式错误 ./config/service.json: \"max_total_trucks\" 必须是 1 到 1000000 之间的整数"},
      {"{", "服务配置文件格式错误 ./config/service.json: JSON 语法错误，位于第 1 行第 2 列 (偏移 1)"},
      {"[]", "服务配置文件格式错误 ./config/service.json: 顶层必须是对象"},
      {R"({"log_records": "no"})", "服务配置文件格式错误 ./config/service.json: \"log_records\" 必须是 true 或 false"},
      {R"({"log_records": 0})", "服务配置文件格式错误 ./config/service.json: \"log_records\" 必须是 true 或 false"},
      {R"({"scale_preparation": "yes"})",
       "服务配置文件格式错误 ./config/service.json: \"scale_preparation\" 必须是 true 或 false"},
      {R"({"access_log": 1})", "服务配置文件格式错误 ./config/service.json: \"access_log\" 必须是 true 或 false"},
      {R"({"log_format": "xml"})", "服务配置文件格式错误 ./config/service.json: \"log_format\" 必须是 \"text\" 或 \"json\""},
      {R"({"log_level": "verbose"})",
       "服务配置文件格式错误 ./config/service.json: \"log_level\" 必须是 \"debug\"、\"info\"、\"warn\" 或 \"error\""},
      {R"({"log_level": 2})",
       "服务配置文件格式错误 ./config/service.json: \"log_level\" 必须是 \"debug\"、\"info\"、\"warn\" 或 \"error\""},
      {R"({"max_http_connections": 0})",
       "服务配置文件格式错误 ./config/service.json: \"max_http_connections\" 必须是 1 到 1000000 之间的整数"},
      {R"({"api_token": "two words"})",
       "服务配置文件格式错误 ./config/service.json: \"api_token\" 必须是不含空格的可打印 ASCII 文本"},
      {R"({"api_token": ""})",
       "服务配置文件格式错误 ./config/service.json: \"api_token\" 必须是不含空格的可打印 ASCII 文本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir_.write("config/service.json", c.content);
    testing::CapturedLog stateLog;
    Service state(stateLog);
    ScopedChdir cd(dir_.path());
    auto err = runStartup(state);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), c.message);
  }
  // The last refused file is still in the directory and would end the next start, so it is removed
  // before the defaults are checked.
  std::remove(dir_.file("config/service.json").c_str());
  testing::CapturedLog defaultsLog;
  Service defaults(defaultsLog);
  ScopedChdir cd(dir_.path());
  ASSERT_TRUE(runStartup(defaults).ok());
  // Both limits are back at 118, which shows that the earlier 10000 and 20000 belonged to that
  // Service and not to anything global.
  EXPECT_EQ(defaults.settings.maxConcurrentTrucks, 118);
  EXPECT_EQ(defaults.settings.maxTotalTrucks, 118);
  EXPECT_TRUE(defaults.settings.logRecords);
  EXPECT_FALSE(defaults.settings.scalePreparation);
}

// A seed in the file makes the random draws repeatable. The test checks both the stored setting
// and the generator itself.
TEST_F(StartupTest, ServiceFileSeedsTheRandomSource) {
  dir_.write("config/service.json", R"({"seed": 42})");
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(state_.settings.seed);
  EXPECT_EQ(*state_.settings.seed, 42u);
  // The first draw after start-up must equal the first draw of a fresh generator with the same
  // seed. That holds only while start-up itself draws nothing after seeding, so a draw added there
  // would fail here.
  RandomSource expected(42);
  EXPECT_EQ(state_.random.bits(), expected.bits());
  // The bound is 9007199254740992, or 2^53, up to which a double holds integers exactly; 1e17 is
  // whole but beyond it. The quoted number is refused as text.
  for (const char* content : {R"({"seed": -1})", R"({"seed": 1.5})", R"({"seed": "42"})", R"({"seed": 1e17})"}) {
    SCOPED_TRACE(content);
    dir_.write("config/service.json", content);
    testing::CapturedLog stateLog;
    Service state(stateLog);
    ScopedChdir cd(dir_.path());
    auto err = runStartup(state);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(),
              "服务配置文件格式错误 ./config/service.json: \"seed\" 必须是 0 到 9007199254740992 之间的整数");
  }
}

// The number of loops: the file's, the command line's over it, "auto" as
// the usable CPUs; the service then runs that many; a wrong value in the
// file ends the start-up naming the key.
TEST_F(StartupTest, TheLoopsComeFromTheFileOrTheCommandLineAndAreStarted) {
  // Capped in the same way as "auto" is expected to be. Without the cap, a machine with more
  // usable CPUs than kMaxLoops would fail the rows that use it.
  const int64_t cpus = std::min<int64_t>(usableCpus(), kMaxLoops);
  // With 3 in the file and 2 on the command line, 2 loops run. "auto" is accepted from either
  // place and is marked as such behind the number on the settings line.
  const struct {
    const char* file;
    const char* override;
    int64_t loops;
    std::string line;  // on the settings line; empty for the default
  } cases[] = {
      {R"({})", "", 1, ""},
      {R"({"loops": 3})", "", 3, ", 事件循环 3 ("},
      {R"({"loops": 3})", "2", 2, ", 事件循环 2 ("},
      {R"({"loops": 2})", "auto", cpus, ", 事件循环 " + std::to_string(cpus) + " (auto)"},
      {R"({"loops": "auto"})", "", cpus, ", 事件循环 " + std::to_string(cpus) + " (auto)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.override);
    dir_.write("config/service.json", c.file);
    testing::CapturedLog caseLog;
    Service state(caseLog);
    // Must be set before runStartup, which reads the file and weighs the override against it in
    // the same call.
    state.settings.loopsOverride = c.override;
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(runStartup(state).ok());
    EXPECT_EQ(state.settings.loops, c.loops);
    // Checks the loops the service really has, not just the number in the settings.
    EXPECT_EQ(state.run.loops(), static_cast<size_t>(c.loops));
    const auto lines = caseLog.lines();
    const std::string& settings = lines.back();
    ASSERT_TRUE(settings.starts_with("生效设置: ")) << settings;
    if (!c.line.empty()) {
      EXPECT_NE(settings.find(c.line), std::string::npos) << settings;
    } else {
      EXPECT_EQ(settings.find("事件循环"), std::string::npos) << settings;
    }
  }
  // 65 is one above the upper bound of 64. Of texts, "auto" is accepted and "all" is not.
  for (const char* content : {R"({"loops": 0})", R"({"loops": 65})", R"({"loops": 1.5})", R"({"loops": "all"})"}) {
    SCOPED_TRACE(content);
    dir_.write("config/service.json", content);
    auto err = startAnew();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), "服务配置文件格式错误 ./config/service.json: \"loops\" 必须是 1 到 64 之间的整数或 \"auto\"");
  }
}

// "access_log": the settings line says so; off by default.
TEST_F(StartupTest, TheAccessLogIsNamedOnTheSettingsLine) {
  for (const bool on : {false, true}) {
    dir_.write("config/service.json", on ? R"({"access_log": true})" : "{}");
    testing::CapturedLog caseLog;
    Service state(caseLog);
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(runStartup(state).ok());
    EXPECT_EQ(state.settings.accessLog, on);
    // Comparing the search result with the switch covers both directions: the phrase has to appear
    // when it is on and must not when it is off.
    EXPECT_EQ(caseLog.lines().back().find(", 记录每个 HTTP 请求") != std::string::npos, on) << caseLog.lines().back();
  }
}

// The log's form and level: the file's, the command line's form over it,
// set on the logger before its first line; the settings line names them
// only when they are not the defaults.
TEST_F(StartupTest, TheLogsFormAndLevelComeFromTheFileOrTheCommandLine) {
  // Format and level are independent. In the third row the command line turns json back into text
  // but leaves the file's debug level, so the settings line mentions the level and not the format.
  const struct {
    const char* file;
    const char* override;
    LogFormat format;
    LogLevel level;
    std::string line;  // on the settings line; empty: no mention
  } cases[] = {
      {R"({})", "", LogFormat::kText, LogLevel::kInfo, ""},
      {R"({"log_format": "json"})", "", LogFormat::kJson, LogLevel::kInfo, ", 日志格式 json"},
      {R"({"log_format": "json", "log_level": "debug"})", "text", LogFormat::kText, LogLevel::kDebug, ", 日志级别 debug"},
      {R"({"log_level": "warn"})", "json", LogFormat::kJson, LogLevel::kWarn, ", 日志格式 json, 日志级别 warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.override);
    dir_.write("config/service.json", c.file);
    testing::CapturedLog caseLog;
    Service state(caseLog);
    // The command line can replace the form of the log; the level in these cases comes from the
    // file.
    state.settings.logFormatOverride = c.override;
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(runStartup(state).ok());
    EXPECT_EQ(state.log.format(), c.format);
    // Tries the four levels against the threshold: at warn, for example, debug and info are off
    // while warn and error are on.
    for (const LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
      EXPECT_EQ(state.log.enabled(level), level >= c.level);
    }
    const std::vector<std::string> lines = caseLog.lines();
    // The template files' lines come before the settings file is read in
    // full: the level applies to them too.
    if (c.level > LogLevel::kInfo) {
      EXPECT_EQ(caseLog.countLines("生效设置"), 0u);  // info lines
      EXPECT_EQ(caseLog.countLines("Alarm 事件类型数量"), 0u);
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(caseLog.countLines("Alarm 事件类型数量"), 1u);
    const std::string settings = lines.back();
    if (c.line.empty()) {
      // These two characters begin both the format and the level phrase, so one search rules out
      // either being mentioned.
      EXPECT_EQ(settings.find("日志"), std::string::npos) << settings;
    } else {
      EXPECT_NE(settings.find(c.line), std::string::npos) << settings;
    }
  }
}

// The runs' directory: the file's, the command line's over it; the settings
// line names it only when it is not the default or every run keeps a truth.
TEST_F(StartupTest, TheRunsDirectoryComesFromTheFileOrTheCommandLine) {
  // The override replaces the directory and nothing else: alone it leaves everyRun false. A truth
  // entry in the file, whether true or an object with a directory, switches it on, and true keeps
  // the default directory runs.
  const struct {
    const char* file;
    const char* override;
    std::string dir;
    bool everyRun;
    std::string line;  // on the settings line; empty: no mention
  } cases[] = {
      {R"({})", "", "runs", false, ""},
      {R"({})", "/srv/runs", "/srv/runs", false, ", 运行记录目录 /srv/runs ("},
      {R"({"truth": {"dir": "mine"}})", "", "mine", true, ", 运行记录目录 mine (每次运行)"},
      {R"({"truth": {"dir": "mine"}})", "theirs", "theirs", true, ", 运行记录目录 theirs (每次运行)"},
      {R"({"truth": true})", "", "runs", true, ", 运行记录目录 runs (每次运行)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.override);
    dir_.write("config/service.json", c.file);
    testing::CapturedLog caseLog;
    Service state(caseLog);
    // Set before the start, like the other overrides, so that start-up can rank it above the file.
    state.settings.truthDirOverride = c.override;
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(runStartup(state).ok());
    EXPECT_EQ(state.settings.truthDir, c.dir);
    EXPECT_EQ(state.settings.truthEveryRun, c.everyRun);
    const std::string settings = caseLog.lines().back();
    if (c.line.empty()) {
      EXPECT_EQ(settings.find("运行记录目录"), std::string::npos) << settings;
    } else {
      EXPECT_NE(settings.find(c.line), std::string::npos) << settings;
    }
  }
}

// The token of a Kubernetes secret comes from the environment or a mounted
// file; the settings line names where it came from, never the token.
TEST_F(StartupTest, TheAccessTokenComesFromTheEnvironmentOverTheFileOrFromAFileOfItsOwn) {
  // The variable beats api_token from the service file. A token read from a file of its own is
  // reported with that file's path, so an operator can tell the three sources apart without seeing
  // the token.
  const struct {
    const char* service;
    const char* environmentToken;  // UVIVI_API_TOKEN, or none
    std::string token;
    std::string settingsText;
  } cases[] = {
      {R"({"api_token": "tok-file"})", nullptr, "tok-file", ", 访问令牌 已设置 (./config/service.json)"},
      {R"({"api_token": "tok-file"})", "tok-env", "tok-env", ", 访问令牌 已设置 (环境变量 UVIVI_API_TOKEN)"},
      {R"({"api_token_file": "secrets/token"})", nullptr, "tok-in-secret", ", 访问令牌 已设置 (文件 secrets/token)"},
      {R"({"api_token_file": "secrets/token", "metrics_public": true})", "", "tok-in-secret",
       ", 访问令牌 已设置 (文件 secrets/token), /metrics 无需令牌"},
      {R"({"metrics_public": true})", nullptr, "", ""},
  };
  // The text ends in a line break, as files written by an editor or echo do, and the expected
  // token has none: the reader strips it. The path is relative to the working directory, not to
  // config/.
  dir_.write("secrets/token", "tok-in-secret\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    dir_.write("config/service.json", c.service);
    testing::CapturedLog caseLog;
    Service state(caseLog);
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(runStartup(state, tokenEnvironment(c.environmentToken)).ok());
    EXPECT_EQ(state.settings.apiToken, c.token);
    if (!c.settingsText.empty()) {
      // Finding the source on exactly one line also shows that it is not repeated elsewhere in the
      // log.
      EXPECT_EQ(caseLog.countLines(c.settingsText), 1u);
    }
    // The last row sets no token, so there is nothing to search the log for.
    if (!c.token.empty()) {
      // The search cannot hit the source path by accident: the tokens start with tok- and that
      // text does not occur in the file or variable names being logged.
      EXPECT_EQ(caseLog.countLines(c.token), 0u) << "the token is never logged";
    }
  }
}

// Faults in tokens and TLS files have to end the start-up, and the message must name the key,
// variable or file to correct. A FIFO stands in for a file that would otherwise block the read.
TEST_F(StartupTest, ATokenOrATlsFileThatCannotServeEndsTheStartUpAtOnceNamingIt) {
  ASSERT_EQ(::mkfifo(dir_.file("secrets-fifo").c_str(), 0600), 0);
  // The space makes the content unfit as a token, although the file itself can be read.
  dir_.write("secrets/bad", "two words");
  // 5000 bytes exceeds the limit of 4096. The message gives the two lengths and not the token.
  const std::string longToken(5000, 't');
  // The second row gives two token sources and is refused for that, before the bad content of the
  // file is reported. In the last row cert_file holds no certificate, yet the error names
  // key_file: the FIFO is noticed before the certificate's content matters.
  const struct {
    std::string service;
    std::string broker;
    const char* environmentToken;
    std::string message;
  } cases[] = {
      {R"({"api_token": ")" + longToken + R"("})", "", nullptr,
       "服务配置文件格式错误 ./config/service.json: \"api_token\" 长 5000 字节, 超过 4096 字节"},
      {R"({"api_token": "a", "api_token_file": "secrets/bad"})", "", nullptr,
       "服务配置文件格式错误 ./config/service.json: \"api_token\" 和 \"api_token_file\" 只能给出一个"},
      {R"({"api_token_file": ""})", "", nullptr,
       "服务配置文件格式错误 ./config/service.json: \"api_token_file\" 必须是非空的文件路径"},
      {R"({"api_token_file": "secrets/none"})", "", nullptr,
       "无法读取访问令牌文件 secrets/none: open secrets/none: no such file or directory"},
      {R"({"api_token_file": "secrets-fifo"})", "", nullptr,
       "无法读取访问令牌文件 secrets-fifo: read secrets-fifo: not a regular file"},
      {R"({"api_token_file": "secrets/bad"})", "", nullptr,
       "访问令牌文件 secrets/bad 中的令牌必须是不含空格的可打印 ASCII 文本"},
      {"{}", "", "two words", "环境变量 UVIVI_API_TOKEN 必须是不含空格的可打印 ASCII 文本"},
      {"{}", R"({"tls": {"ca_file": "secrets-fifo"}})", nullptr,
       "MQTT TLS 设置错误 ./config/broker.json: \"ca_file\" secrets-fifo: not a regular file"},
      {"{}", R"({"tls": {"insecure": true, "cert_file": "secrets/bad", "key_file": "secrets-fifo"}})", nullptr,
       "MQTT TLS 设置错误 ./config/broker.json: \"key_file\" secrets-fifo: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.broker);
    dir_.write("config/service.json", c.service);
    // Both config files are rewritten for every row, so a fault in one cannot carry over into a
    // row about the other.
    dir_.write("config/broker.json", c.broker.empty() ? "{}" : c.broker);
    auto err = startAnew(tokenEnvironment(c.environmentToken));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), c.message);
  }
}

// Two switches move away from their defaults together, while a setting the file does not mention,
// the total of 118 trucks, stays as it was.
TEST_F(StartupTest, ServiceFileSwitchesRecordLinesOffAndScaledPreparationOn) {
  dir_.write("config/service.json", R"({"log_records": false, "scale_preparation": true})");
  ASSERT_TRUE(start().ok());
  EXPECT_FALSE(state_.settings.logRecords);
  EXPECT_TRUE(state_.settings.scalePreparation);
  EXPECT_EQ(state_.settings.maxTotalTrucks, 118);
  EXPECT_EQ(log_.countLines("发车前的停顿随倍速缩短"), 1u);
}

// A scenario can be written into the service file or named. A name is looked up as
// config/scenarios/<name>.json, and the settings line shows the name, or the word for object when
// it was written inline.
TEST_F(StartupTest, ServiceFileGivesTheScenarioOfEveryRunByObjectOrName) {
  dir_.write("config/service.json", R"({"scenario": {"duplicate_p": 0.25}})");
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(state_.settings.scenario);
  // 0.25 is exact in binary, so comparing doubles with == is sound here.
  EXPECT_EQ(state_.settings.scenario->duplicateP, 0.25);
  EXPECT_EQ(log_.countLines(", 故障场景 对象"), 1u);

  dir_.write("config/scenarios/dead-zone.json", R"({"signal_loss": {"mean_online_s": 60, "mean_offline_s": 5}})");
  dir_.write("config/service.json", R"({"scenario": "dead-zone"})");
  testing::CapturedLog namedLog;
  Service named(namedLog);
  {
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(runStartup(named).ok());
  }
  // Both optionals are checked before the next line reads through them; the && keeps the inner one
  // from being touched when there is no scenario.
  ASSERT_TRUE(named.settings.scenario && named.settings.scenario->signalLoss);
  EXPECT_EQ(named.settings.scenario->signalLoss->meanOfflineS, 5);
  EXPECT_EQ(namedLog.countLines(", 故障场景 dead-zone"), 1u);

  // A scenario's own faults are reported under the service file, with the path to the key: a
  // probability of 2 lies outside 0 to 1, and an unknown name shows the file that was looked for.
  for (const auto& [content, message] : {
           std::pair{R"({"scenario": {"duplicate_p": 2}})",
                     "服务配置文件格式错误 ./config/service.json: scenario.duplicate_p 必须是 0 到 1 之间的数"},
           std::pair{R"({"scenario": "nowhere"})",
                     "服务配置文件格式错误 ./config/service.json: scenario 场景文件不存在: ./config/scenarios/nowhere.json"},
           std::pair{R"({"scenario": 3})", "服务配置文件格式错误 ./config/service.json: scenario 必须是对象或场景文件名"},
       }) {
    SCOPED_TRACE(content);
    dir_.write("config/service.json", content);
    EXPECT_EQ(startAnew()->message(), message);
  }
  // Without one, no run has a scenario and the settings line says nothing of it.
  std::remove(dir_.file("config/service.json").c_str());
  testing::CapturedLog plainLog;
  Service plain(plainLog);
  ScopedChdir cd(dir_.path());
  ASSERT_TRUE(runStartup(plain).ok());
  EXPECT_FALSE(plain.settings.scenario);
  EXPECT_EQ(plainLog.countLines("故障场景"), 0u);
}

// Start-up demands that a route file exists, as the fatal cases show, but does not fail over its
// content or its permissions.
TEST_F(StartupTest, UnreadableRouteFilePassesStartup) {
  // The file is spoiled twice, by its text and by mode 0. A test run as root can read past the
  // mode, and then the text still makes it useless as a route.
  dir_.write("data/route_G7MainLine.json", "not json");
  ::chmod(dir_.file("data/route_G7MainLine.json").c_str(), 0);
  EXPECT_TRUE(start().ok());
}

// One broker file sets most device options at once, and the test follows them into the settings,
// the TLS state, the metrics and the settings line.
TEST_F(StartupTest, BrokerDeviceSettingsAreReadAndShownOnTheSettingsLine) {
  // The event entry is left out of both qos and topics on purpose: a partial object changes the
  // kinds it names and leaves the others alone.
  dir_.write("config/broker.json", R"({"host": "10.1.2.3", "port": 8883, "tls": {"insecure": true},
      "protocol": "5", "user_properties": {"site": "north"}, "qos": {"data": 1, "alarm": 2},
      "max_inflight": 7, "topics": {"data": "fleet/{vin}/telemetry", "alarm": "fleet/{route}/{id}/alarm"}})");
  // Kept in a variable so that a failure prints the start-up's own message and not just false.
  const Status started = start();
  ASSERT_TRUE(started.ok()) << started->message();
  const Settings& s = state_.settings;
  EXPECT_EQ(s.mqttPort, 8883);
  ASSERT_TRUE(s.tls.has_value());
  EXPECT_TRUE(s.tls->insecure);
  // The TLS state has to be built by the end of start-up, not at the first connection. With
  // insecure set, no CA file is needed for it.
  EXPECT_NE(state_.tls.of(0), nullptr);
  EXPECT_TRUE(s.mqtt5);
  EXPECT_EQ(s.userProperties, (std::vector<std::pair<std::string, std::string>>{{"site", "north"}}));
  // The order is data, event, alarm. The file gives 1 and 2 for the outer two, and the event keeps
  // its default 0.
  EXPECT_EQ(s.qos, (std::array<int, 3>{1, 0, 2}));
  EXPECT_EQ(s.maxInflight, 7);
  EXPECT_EQ(s.topics, (TopicTexts{"fleet/{vin}/telemetry", "vehicle/sim/event", "fleet/{route}/{id}/alarm"}));
  // The metrics keep topic names of their own, which must match the configured ones after the
  // start.
  EXPECT_EQ(state_.metrics.topicNames, s.topics);
  // Compared up to the data directory, because what follows depends on the temporary directory and
  // the machine.
  EXPECT_TRUE(log_.lines().back().starts_with(
      "生效设置: MQTT 代理 10.1.2.3:8883, 用户 brok_demo (./config/broker.json) [TLS (不验证代理证书); MQTT 5 (用户属性 2 个); "
      "QoS 1/0/2, 最多未确认 7; 主题 fleet/{vin}/telemetry | vehicle/sim/event | fleet/{route}/{id}/alarm]; 数据目录 "))
      << log_.lines().back();
}

// Start-up checks that connections can leave from the given addresses, so these must belong to the
// machine. Linux treats the whole loopback range as local, which spares any set-up.
TEST_F(StartupTest, SourceAddressesAreCheckedAndShownOnTheSettingsLine) {
  dir_.write("config/broker.json", R"({"source_addresses": ["127.0.0.2", "127.0.0.3"]})");
  const Status started = start();
  ASSERT_TRUE(started.ok()) << started->message();
  EXPECT_EQ(state_.settings.sourceAddresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_NE(log_.lines().back().find(" [出发地址 127.0.0.2, 127.0.0.3]; "), std::string::npos) << log_.lines().back();
}

// A message must name the exact key, nested ones with a dot such as tls.insecure, and for lists
// the position counted from 1.
TEST_F(StartupTest, BrokerDeviceSettingsOutOfRangeNameTheirKey) {
  // The long values are built in code: 65536 bytes is one more than MQTT's 65535, and the name of
  // 70000 bytes is shown cut to 64 characters and three dots so that the message stays readable. A
  // NUL inside a name is shown as an escape, not as the raw byte.
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {R"({"port": 0})", "\"port\" 必须是 1 到 65535 之间的整数"},
      {R"({"port": "1883"})", "\"port\" 必须是 1 到 65535 之间的整数"},
      {R"({"tls": true})", "\"tls\" 必须是对象"},
      {R"({"tls": {}})", "\"tls.ca_file\" 必须给出, 除非 \"insecure\" 为 true"},
      {R"({"tls": {"ca_file": "ca.pem", "cert_file": "c.pem"}})",
       "\"tls.cert_file\" 需要与 \"cert_file\" 和 \"key_file\" 一同给出"},
      {R"({"tls": {"insecure": "yes"}})", "\"tls.insecure\" 必须是 true 或 false"},
      {R"({"protocol": 5})", "\"protocol\" 必须是 \"3.1.1\" 或 \"5\""},
      {R"({"qos": 3})", "\"qos\" 必须是 0、1 或 2, 或每种消息一个值的对象 {\"data\", \"event\", \"alarm\"}"},
      {R"({"qos": {"telemetry": 1}})", "\"qos.telemetry\" 不是 \"data\"、\"event\" 或 \"alarm\""},
      {R"({"qos": {"event": -1}})", "\"qos.event\" 必须是 0 到 2 之间的整数"},
      {R"({"max_inflight": 0})", "\"max_inflight\" 必须是 1 到 65535 之间的整数"},
      {R"({"max_packet_bytes": 10})", "\"max_packet_bytes\" 必须是 64 到 268435460 之间的整数"},
      {R"({"topics": {"data": "fleet/+/x"}})", "\"topics.data\" 不能含有 '+'、'#' 或空字符"},
      {R"({"topics": {"event": ""}})", "\"topics.event\" 不能为空"},
      {R"({"topics": {"alarm": "a/{vim}"}})", "\"topics.alarm\" 含有未知的占位符 {vim} (可用 {vin}、{id}、{route})"},
      {R"({"user_properties": {"a": 1}})", "\"user_properties.a\" 必须是文本"},
      {R"({"user_properties": {"a": ")" + std::string(65536, 'v') + R"("}})",
       "\"user_properties.a\" 的值长 65536 字节, 超过 MQTT 允许的 65535 字节"},
      {R"({"user_properties": {")" + std::string(70000, 'k') + R"(": "v"}})",
       "\"user_properties." + std::string(64, 'k') + "...\" 的名称长 70000 字节, 超过 MQTT 允许的 65535 字节"},
      {R"({"user_properties": {"a": "x\u0000y"}})", "\"user_properties.a\" 的值不能含有 NUL 字符"},
      {R"({"user_properties": {"a\u0000b": "y"}})", "\"user_properties.a\\u0000b\" 的名称不能含有 NUL 字符"},
      {R"({"connection": "per-truck"})", "\"connection\" 必须是 \"shared\" 或 \"per_truck\""},
      {R"({"source_addresses": []})", "\"source_addresses\" 必须是非空的地址列表"},
      {R"({"source_addresses": "127.0.0.2"})", "\"source_addresses\" 必须是非空的地址列表"},
      {R"({"source_addresses": ["127.0.0.2", 3]})", "\"source_addresses\" 第 2 项必须是文本"},
      {R"({"source_addresses": ["localhost"]})", "\"source_addresses\" 第 1 项 localhost: 不是 IP 地址"},
      // An address of another machine: no connection can leave from it.
      {R"({"source_addresses": ["127.0.0.2", "192.0.2.1"]})",
       "\"source_addresses\" 第 2 项 192.0.2.1: 不能作为本机的出发地址: Cannot assign requested address"},
      {R"({"client_id": "t-{num}"})", "\"client_id\" 含有未知的占位符 {num} (可用 {vin}、{id}、{route})"},
      {R"({"will": {"payload": "x"}})", "\"will.topic\" 必须给出"},
      {R"({"will": {"topic": "a/#"}})", "\"will.topic\" 不能含有 '+'、'#' 或空字符"},
      {R"({"connect_rate": 0})", "\"connect_rate\" 必须是 1 到 1000000 之间的数"},
      {R"({"connect_window": -1})", "\"connect_window\" 必须是 0 到 1000000 之间的整数"},
      {R"({"connect_window": 2.5})", "\"connect_window\" 必须是 0 到 1000000 之间的整数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir_.write("config/broker.json", c.content);
    auto err = startAnew();
    ASSERT_FALSE(err.ok());
    // The rows hold the part after the path; the shared beginning is added here.
    EXPECT_EQ(err->message(), "MQTT配置文件格式错误 ./config/broker.json: " + c.message);
  }
}

// The broker file itself is well formed, so the error has the TLS beginning and not the one for a
// format fault. The path is shown as it was written, with the system's reason.
TEST_F(StartupTest, AMissingTlsFileEndsTheStartUpNamingKeyAndPath) {
  dir_.write("config/broker.json", R"({"tls": {"ca_file": "certs/missing.pem"}})");
  auto err = start();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(),
            "MQTT TLS 设置错误 ./config/broker.json: \"ca_file\" certs/missing.pem: No such file or directory");
}

TEST_F(StartupTest, EnvironmentOverridesTheBrokerFileAndIsNamedButNeverThePassword) {
  dir_.write("config/broker.json", R"({"host": "10.1.2.3", "username": "u1", "password": "file-pw"})");
  // No variable is given for the user name, so that value has to come through from the file while
  // the other three are replaced.
  const std::map<std::string, std::string> environment = {{"UVIVI_MQTT_HOST", "broker.test"},
                                                          {"UVIVI_MQTT_PORT", "2883"},
                                                          {"UVIVI_MQTT_PASSWORD", "env-secret"}};
  const auto lookup = [&](const char* name) -> const char* {
    // The pointer handed out belongs to the map, which lives to the end of the test and so
    // outlasts the start.
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  {
    ScopedChdir cd(dir_.path());
    ASSERT_TRUE(runStartup(state_, lookup).ok());
  }
  EXPECT_EQ(state_.settings.mqttHost, "broker.test");
  EXPECT_EQ(state_.settings.mqttPort, 2883);
  EXPECT_EQ(state_.settings.username, "u1");
  EXPECT_EQ(state_.settings.password, "env-secret");
  const std::string line = log_.lines().back();
  // The settings line lists the variables that took effect by name. Host and port also show their
  // new values; the password shows as a name alone.
  EXPECT_TRUE(line.starts_with("生效设置: MQTT 代理 broker.test:2883, 用户 u1 (./config/broker.json) [环境变量 "
                               "UVIVI_MQTT_HOST, UVIVI_MQTT_PASSWORD, UVIVI_MQTT_PORT]; "))
      << line;
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

  // Calls the helper directly, with no files involved. 65536 is one past the range, and 18x must
  // be refused whole, not read as 18.
  for (const char* port : {"0", "65536", "18x", ""}) {
    Settings settings;
    auto err = applyBrokerEnvironment(settings, [&](const char* name) -> const char* {
      return std::string_view(name) == "UVIVI_MQTT_PORT" ? port : nullptr;
    });
    ASSERT_FALSE(err.ok()) << port;
    EXPECT_EQ(err->message(), "环境变量 UVIVI_MQTT_PORT 必须是 1 到 65535 之间的整数");
    // A refused value must leave the setting untouched, here at its default of 1883.
    EXPECT_EQ(settings.mqttPort, 1883);
  }
}

// The nodes of a broker cluster, from the file's "hosts" or a list in
// UVIVI_MQTT_HOST (a bare host taking the port setting); one host alone is
// as ever.
TEST_F(StartupTest, TheHostsOfAClusterComeFromTheFileOrTheEnvironment) {
  using Address = Settings::BrokerAddress;
  // In the second row the first host brings its own port 1883 and keeps it, while the bare
  // b.example takes 2883 from the port variable. In the third, a bare IPv6 host must not be split
  // at its colons, and it replaces both of the file's hosts.
  const struct {
    const char* file;
    const char* host;  // UVIVI_MQTT_HOST; none when null
    const char* port;  // UVIVI_MQTT_PORT; none when null
    std::vector<Address> addresses;
    const char* line;
  } cases[] = {
      {R"({"hosts": ["10.0.0.1:1883", "[fd00::2]:1884", "b.example:1885"]})", nullptr, nullptr,
       {{"10.0.0.1", 1883}, {"fd00::2", 1884}, {"b.example", 1885}},
       "MQTT 代理 10.0.0.1:1883, [fd00::2]:1884, b.example:1885, 用户"},
      {R"({})", "a.example:1883,b.example", "2883", {{"a.example", 1883}, {"b.example", 2883}},
       "MQTT 代理 a.example:1883, b.example:2883, 用户"},
      // One host alone, IPv6 too, is as ever; it replaces the file's hosts.
      {R"({"hosts": ["10.0.0.1:1883", "10.0.0.2:1883"]})", "::1", nullptr, {{"::1", 1883}}, "MQTT 代理 [::1]:1883, 用户"},
      {R"({})", "broker.test", nullptr, {{"broker.test", 1883}}, "MQTT 代理 broker.test:1883, 用户"},
  };
  for (const auto& c : cases) {
    // A null host needs the check, since building a string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.file) + " " + (c.host ? c.host : ""));
    dir_.write("config/broker.json", c.file);
    testing::CapturedLog caseLog;
    Service state(caseLog);
    ScopedChdir cd(dir_.path());
    const Status started = runStartup(state, [&](const char* name) -> const char* {
      if (std::string_view(name) == "UVIVI_MQTT_HOST") return c.host;
      if (std::string_view(name) == "UVIVI_MQTT_PORT") return c.port;
      return nullptr;
    });
    ASSERT_TRUE(started.ok()) << started->message();
    // brokerAddresses gives a list in either form, so a single host and a cluster can be compared
    // in the same way.
    EXPECT_EQ(brokerAddresses(state.settings), c.addresses);
    EXPECT_NE(caseLog.lines().back().find(c.line), std::string::npos) << caseLog.lines().back();
  }

  const std::string hostsWrong = "\"hosts\" 必须是非空的列表, 每项为 \"host:port\" (IPv6 写作 \"[地址]:port\")";
  // An IPv6 address without brackets is refused because its last group cannot be told from a port.
  // A file's hosts need a port, unlike the variable's. Giving hosts together with host is refused,
  // so neither silently wins.
  const struct {
    const char* file;
    const char* host;
    std::string message;
  } refused[] = {
      {R"({"hosts": []})", nullptr, "MQTT配置文件格式错误 ./config/broker.json: " + hostsWrong},
      {R"({"hosts": "a:1883"})", nullptr, "MQTT配置文件格式错误 ./config/broker.json: " + hostsWrong},
      {R"({"hosts": ["a:1883", "b"]})", nullptr,
       "MQTT配置文件格式错误 ./config/broker.json: \"hosts\" 第 2 项必须是 \"host:port\" (IPv6 写作 \"[地址]:port\")"},
      {R"({"hosts": ["fd00::1:1883"]})", nullptr,
       "MQTT配置文件格式错误 ./config/broker.json: \"hosts\" 第 1 项必须是 \"host:port\" (IPv6 写作 \"[地址]:port\")"},
      {R"({"hosts": ["a:0"]})", nullptr,
       "MQTT配置文件格式错误 ./config/broker.json: \"hosts\" 第 1 项必须是 \"host:port\" (IPv6 写作 \"[地址]:port\")"},
      {R"({"hosts": ["a:1883"], "host": "b"})", nullptr,
       "MQTT配置文件格式错误 ./config/broker.json: \"hosts\" 不能与 \"host\" 或 \"port\" 一同给出"},
      {R"({})", "a:1883,,b", "环境变量 UVIVI_MQTT_HOST 格式错误:  (应为 HOST、HOST:PORT 或 [IPv6]:PORT, 多个以逗号分隔)"},
      {R"({})", "a:99999", "环境变量 UVIVI_MQTT_HOST 格式错误: a:99999 (应为 HOST、HOST:PORT 或 [IPv6]:PORT, 多个以逗号分隔)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    dir_.write("config/broker.json", r.file);
    // Just the host variable is answered, so a port from elsewhere cannot influence the message.
    auto err = startAnew([&](const char* name) -> const char* {
      return std::string_view(name) == "UVIVI_MQTT_HOST" ? r.host : nullptr;
    });
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), r.message);
  }
}

// A shard is one of count services that divide the truck numbers between them. The test covers the
// file, the variables that override it and the host name as a source of the index.
TEST_F(StartupTest, TheShardComesFromTheFileOrTheEnvironmentAndNumbersTheTrucks) {
  dir_.write("config/service.json", R"({"shard": {"index": 1, "count": 3}})");
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(state_.settings.shardIndex, 1);
  EXPECT_EQ(state_.settings.shardCount, 3);
  // The first number is index + 1 = 2 and the next comes count = 3 later, at 5. The numbers in
  // between are left to the other indexes.
  EXPECT_EQ(state_.numbering.nextTruckId(), 2);
  EXPECT_EQ(state_.numbering.nextTruckId(), 5);
  EXPECT_NE(log_.lines().back().find(", 分片 1/3 ("), std::string::npos) << log_.lines().back();

  // The inner lambda owns a copy of the map, so the pointers it returns stay valid as long as the
  // lookup itself lives.
  const auto from = [](std::map<std::string, std::string> environment) {
    return [environment](const char* name) -> const char* {
      auto it = environment.find(name);
      return it == environment.end() ? nullptr : it->second.c_str();
    };
  };
  // A fixed name in place of the real host name. The index is taken from the digits at its end,
  // here 12.
  const auto host = [] { return std::string("uvivi-shard-12"); };
  // With a count of 20 the host name's 12 fits; with the file's count of 3 it is out of range.
  // JOB_COMPLETION_INDEX, which Kubernetes sets in indexed jobs, serves when no index is given
  // explicitly.
  const struct {
    std::map<std::string, std::string> environment;
    int64_t index, count;  // from a file's 1 of 3
    std::string error;
  } cases[] = {
      {{{"UVIVI_SHARD_INDEX", "2"}}, 2, 3, ""},
      {{{"UVIVI_SHARD_COUNT", "20"}, {"UVIVI_SHARD_INDEX", "hostname"}}, 12, 20, ""},
      {{{"UVIVI_SHARD_COUNT", "8"}, {"JOB_COMPLETION_INDEX", "7"}}, 7, 8, ""},
      {{{"UVIVI_SHARD_INDEX", "0"}, {"JOB_COMPLETION_INDEX", "2"}}, 0, 3, ""},  // the index given wins
      {{{"UVIVI_SHARD_INDEX", "3"}}, 1, 3, "分片序号 3 超出分片数 3 (序号从 0 起)"},
      {{{"UVIVI_SHARD_INDEX", "hostname"}}, 1, 3, "分片序号 12 超出分片数 3 (序号从 0 起)"},
      {{{"UVIVI_SHARD_INDEX", "-1"}}, 1, 3, "环境变量 UVIVI_SHARD_INDEX 必须是非负整数或 hostname"},
      {{{"UVIVI_SHARD_COUNT", "0"}}, 1, 3, "环境变量 UVIVI_SHARD_COUNT 必须是 1 到 10000 之间的整数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.begin()->first + "=" + c.environment.begin()->second);
    Settings settings;
    settings.shardIndex = 1;
    settings.shardCount = 3;
    const Status outcome = applyShardEnvironment(settings, from(c.environment), host);
    EXPECT_EQ(outcome.ok() ? std::string() : outcome->message(), c.error);
    // The rows with an error expect the file's 1 of 3 again: a refused environment must not leave
    // half of its values behind.
    EXPECT_EQ(settings.shardIndex, c.index);
    EXPECT_EQ(settings.shardCount, c.count);
  }
  // A host name without digits at its end gives no index, and that is an error and not index 0.
  Settings unnamed;
  const Status noNumber = applyShardEnvironment(unnamed, from({{"UVIVI_SHARD_INDEX", "hostname"}}), [] {
    return std::string("builder");
  });
  ASSERT_FALSE(noNumber.ok());
  EXPECT_EQ(noNumber->message(), "环境变量 UVIVI_SHARD_INDEX=hostname: 主机名 builder 不以数字结尾");

  // The shard is checked as a pair, so one message serves all its faults.
  const std::string wrong =
      "服务配置文件格式错误 ./config/service.json: \"shard\" 必须是 {\"index\": i, \"count\": n}，n 为 1 到 10000 "
      "之间的整数，i 为 0 到 n-1 之间的整数";
  // The index counts from 0, so 3 of 3 is already outside. Leaving out the count, a count of 0, a
  // plain number and a fraction are refused alike.
  for (const char* content : {R"({"shard": {"index": 3, "count": 3}})", R"({"shard": {"index": 0}})",
                              R"({"shard": {"index": 0, "count": 0}})", R"({"shard": 2})",
                              R"({"shard": {"index": 0.5, "count": 2}})"}) {
    SCOPED_TRACE(content);
    dir_.write("config/service.json", content);
    const Status err = startAnew();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), wrong);
  }
}

// The window limits connection attempts under way at once, beside the rate per second. Here the
// phrase names both; the credentials test sets no window, and its phrase has none.
TEST_F(StartupTest, AConnectWindowIsReadAndNamedWithThePace) {
  dir_.write("config/broker.json", R"({"connection": "per_truck", "connect_rate": 500, "connect_window": 64})");
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(state_.settings.connectWindow, 64);
  EXPECT_NE(log_.lines().back().find("每辆车一个连接 (客户端标识 {vin}, 每秒最多 500 次连接, 同时最多 64 次连接尝试)"),
            std::string::npos)
      << log_.lines().back();
}

// The entries must keep the file's order. Messages point to an entry by its position from 1 and
// never quote a password.
TEST_F(StartupTest, CredentialsFileIsReadInOrderAndItsFaultsNameTheEntry) {
  dir_.write("config/broker.json", R"({"connection": "per_truck", "credentials_file": "config/devices.json"})");
  // The second entry has no password, which is allowed; the user name is what may not be left out.
  dir_.write("config/devices.json", R"([{"username": "a", "password": "pw-secret"}, {"username": "b"}])");
  ASSERT_TRUE(start().ok());
  ASSERT_EQ(state_.settings.credentials.size(), 2u);
  EXPECT_EQ(state_.settings.credentials[0].username, "a");
  EXPECT_EQ(state_.settings.credentials[0].password, "pw-secret");
  EXPECT_EQ(state_.settings.credentials[1].username, "b");
  EXPECT_TRUE(state_.settings.connectionPerTruck);
  // The line gives the number of entries and their file instead of the logins. The rate of 1000 is
  // the default, as the broker file sets none.
  EXPECT_NE(log_.lines().back().find("每辆车一个连接 (客户端标识 {vin}, 每秒最多 1000 次连接, 凭据 2 组来自 config/devices.json)"),
            std::string::npos)
      << log_.lines().back();

  // An unknown key is fatal here, whereas in the broker and service files it is merely warned of.
  // The certificate row is refused because the broker file has no tls entry.
  const struct {
    const char* content;  // nullptr: no file
    std::string message;
  } cases[] = {
      {nullptr, "无法读取MQTT凭据文件 config/devices.json: "},
      {R"({"username": "a"})", "MQTT凭据文件格式错误 config/devices.json: 顶层必须是非空的列表"},
      {"[]", "MQTT凭据文件格式错误 config/devices.json: 顶层必须是非空的列表"},
      {R"([{"username": "a"}, {"password": "pw-secret"}])", "MQTT凭据文件格式错误 config/devices.json: 第 2 项缺少 \"username\""},
      {R"([{"username": "a", "password": 7}])", "MQTT凭据文件格式错误 config/devices.json: 第 1 项 \"password\" 必须是文本"},
      {R"([{"username": "a", "cert_file": "c.pem", "key_file": "k.pem"}])",
       "MQTT凭据文件格式错误 config/devices.json: 第 1 项给出了证书, 但 \"tls\" 未设置"},
      {R"([{"username": "a"}, {"username": "b", "pasword": "pw-secret"}])",
       "MQTT凭据文件格式错误 config/devices.json: 第 2 项有未知键 \"pasword\" (可用: username, password, cert_file, "
       "key_file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    // Clears the previous row's file first, so that the row without content really finds none.
    std::remove(dir_.file("config/devices.json").c_str());
    if (c.content) dir_.write("config/devices.json", c.content);
    auto err = startAnew();
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err->message().starts_with(c.message)) << err->message();
    EXPECT_EQ(err->message().find("pw-secret"), std::string::npos);
  }
  // A FIFO in its place is refused at once, never waited on.
  std::remove(dir_.file("config/devices.json").c_str());
  // The path had to be free for this. If the file were opened like an ordinary one, the start
  // would wait for a writer.
  ASSERT_EQ(::mkfifo(dir_.file("config/devices.json").c_str(), 0600), 0);
  auto fifo = startAnew();
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo->message(), "无法读取MQTT凭据文件 config/devices.json: read config/devices.json: not a regular file");
}

// What may be safe but is unwise gets a line of its own: logins every user
// may read, a broker whose certificate is not checked.
TEST_F(StartupTest, AWorldReadableCredentialsFileAndAnUncheckedBrokerAreWarnedOf) {
  // Both warned conditions are set up in one start, which must still succeed: they are worth a
  // line but no reason to stop.
  dir_.write("config/broker.json", R"({"connection": "per_truck", "credentials_file": "config/devices.json",
                                      "tls": {"insecure": true}})");
  dir_.write("config/devices.json", R"([{"username": "a", "password": "pw-secret"}])");
  ::chmod(dir_.file("config/devices.json").c_str(), 0644);
  ASSERT_TRUE(start().ok());
  // The message carries the mode found, 644, beside the modes recommended. The two warnings are
  // searched separately because either can occur without the other.
  EXPECT_EQ(log_.countLines("警告: MQTT凭据文件 config/devices.json 的密码所有用户都可读 (权限 644), 应为 0600 或 0640"), 1u);
  EXPECT_EQ(log_.countLines("警告: MQTT TLS 不验证代理的证书 (\"insecure\": true)"), 1u);
  EXPECT_EQ(log_.countLines("pw-secret"), 0u);

  ::chmod(dir_.file("config/devices.json").c_str(), 0640);
  // Dropping tls removes the second warning, and the mode 0640 set just before removes the first.
  // The credentials file is not rewritten, so it keeps that mode.
  dir_.write("config/broker.json", R"({"connection": "per_truck", "credentials_file": "config/devices.json"})");
  testing::CapturedLog quietLog;
  Service quiet(quietLog);
  ScopedChdir cd(dir_.path());
  ASSERT_TRUE(runStartup(quiet).ok());
  // Searches for the common beginning of warnings, so any other warning would fail the test as
  // well.
  EXPECT_EQ(quietLog.countLines("警告"), 0u);
}

// The installed service started from a directory of its own finds the
// installation's files; a working directory with them, or a directory
// named, is kept.
TEST_F(StartupTest, WithoutDataOrConfigHereTheInstalledDirectoriesAreTaken) {
  TempDir installed, elsewhere;
  // The x files are there to make the directories exist; their names and content play no part.
  installed.write("share/data/x", "");
  installed.write("etc/x", "");
  const std::string data = installed.file("share/data"), config = installed.file("etc");
  // Data and config are decided separately: in the last row the installed data directory does not
  // exist, so ./data is kept, while the installed config is still taken. A directory given on the
  // command line is kept even where nothing is found in the working directory.
  const struct {
    const char* what;
    const TempDir* cwd;
    bool dataGiven;
    const char* configGiven;
    std::string installedData;
    std::string dataDir, configDir;
  } cases[] = {
      {"data/ and config/ here", &dir_, false, "", data, "./data", "./config"},
      {"neither here", &elsewhere, false, "", data, data, config},
      {"named on the command line", &elsewhere, true, "--config-dir", data, "./data", "./config"},
      {"nothing installed", &elsewhere, false, "", installed.file("none"), "./data", config},
  };
  // Gives the first row's working directory a config/ beside its data/, as that row presumes.
  dir_.write("config/service.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.dataDirGiven = c.dataGiven;
    s.configDirGiven = c.configGiven;
    ScopedChdir cd(c.cwd->path());
    // Has to run in the row's working directory, because whether data/ and config/ are present is
    // judged from there.
    useInstalledDirectories(s, c.installedData, config);
    EXPECT_EQ(s.dataDir, c.dataDir);
    EXPECT_EQ(s.configDir, c.configDir);
    // The flag must be true just when the installed path was really taken; the settings line needs
    // it to explain the choice.
    EXPECT_EQ(s.dataDirInstalled, c.dataDir == data);
  }
  // The settings line says which directories were taken.
  testing::writeSampleData(installed);
  testing::CapturedLog lines;
  Service state(lines);
  ScopedChdir cd(elsewhere.path());
  // Called before runStartup, which then loads from the directories chosen here. The working
  // directory has neither, so a start that succeeds proves that the installed ones were used.
  useInstalledDirectories(state.settings, installed.file("data"), config);
  ASSERT_TRUE(runStartup(state).ok());
  EXPECT_EQ(lines.countLines("; 数据目录 " + installed.file("data") + " (已安装的目录, 工作目录下没有 data/);"), 1u);
  EXPECT_EQ(lines.countLines(", 配置目录 " + config + " (已安装的目录, 工作目录下没有 config/)"), 1u);
}

}  // namespace
}  // namespace uvivi
