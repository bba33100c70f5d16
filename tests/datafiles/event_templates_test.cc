/*
 * Loads event templates from JSON files and makes stamped copies of them. The fixture writes a
 * text to a temporary file, reads it back through loadAllEvents() and captures the log. A loaded
 * set maps a type such as "12" to its list of templates, and cloneEvent() turns one template into
 * an event with fresh times. The tests fix which shapes are accepted, how numbers and broken text
 * come out, and how failures are reported.
 */
#include "core/service/datafiles/event_templates.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/service/json/json_text.h"
#include "core/service/text/value_text.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

using testing::TempDir;

class EventTemplatesTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, but the captured log keeps growing, so tests that load
  // repeatedly look at its last line.
  Result<EventTemplateSet> load(const std::string& content) {
    dir_.write("t.json", content);
    return loadAllEvents(dir_.file("t.json"), log_);
  }
  TempDir dir_;
  testing::CapturedLog captured_;
  Logger log_{captured_};
};

TEST_F(EventTemplatesTest, AcceptedShapes) {
  // A null document counts as an empty set, a type whose list is null still counts as a type, and
  // a key given twice counts once.
  const struct {
    const char* content;
    size_t types;
  } cases[] = {{"{}", 0}, {"null", 0}, {R"({"12":null})", 1}, {R"({"0":[{"a":1},null],"x":[]})", 2},
               {R"({"0":[{"a":1}],"0":[]})", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto set = load(c.content);
    ASSERT_TRUE(set.ok()) << set.error().message();
    EXPECT_EQ(set.value().size(), c.types);
    EXPECT_EQ(captured_.lines().back(), "成功加载事件数据，包含 " + std::to_string(c.types) + " 类事件");
  }
}

TEST_F(EventTemplatesTest, RejectedShapesFailWithParseMessage) {
  // Twenty thousand nested arrays must end in an ordinary parse error and not in an exhausted
  // stack.
  const std::string deep = R"({"0":[{"a":)" + std::string(20000, '[') + std::string(20000, ']') + "}]}";
  // Among the rest are a second document after the first, an empty file, 1e400, which is beyond
  // the largest double of about 1.8e308, and a byte order mark before an otherwise good document.
  const std::string cases[] = {"[]", R"({"0":{}})", R"({"0":[5]})", R"({"0":[]} {})", "", R"({"0":[{"a":1e400}]})",
                               deep, "\xef\xbb\xbf{}"};
  for (const auto& c : cases) {
    // Cut short so that the deeply nested case doesn't flood the failure output.
    SCOPED_TRACE(c.substr(0, 40));
    auto set = load(c);
    ASSERT_FALSE(set.ok());
    EXPECT_TRUE(set.error().message().starts_with("无法解析事件 JSON 数据: ")) << set.error().message();
  }
}

TEST_F(EventTemplatesTest, InvalidTextInStringsLoadsAsReplacementCharacters) {
  auto set = load("{\"12\":[{\"状态\":\"\\ud800离线\",\"raw\":\"a\xff\",\"\xfe\":1}]}");
  ASSERT_TRUE(set.ok()) << set.error().message();
  const Event& e = set.value().at("12").front();
  EXPECT_EQ(e.at("状态"), "\ufffd离线");
  EXPECT_EQ(e.at("raw"), "a\ufffd");
  EXPECT_EQ(e.at("\ufffd"), 1.0);
}

TEST_F(EventTemplatesTest, NumbersComeBackAsTheTemplateHoldsThem) {
  // -0, 2 against 2.0, and integers from 2^53 up, in the published text and
  // in the %v text of the log.
  auto set = load(R"({"0":[{"z":-0,"two":2.0,"big":1.2345678901234568e+20,"p63":9223372036854775808}]})");
  ASSERT_TRUE(set.ok());
  auto copy = cloneEvent(set.value().at("0").front(), log_);
  ASSERT_TRUE(copy.has_value());
  // The three stamped times depend on the clock, so they are removed before comparing with fixed
  // text.
  copy->erase("starttime");
  copy->erase("endtime");
  copy->erase("time");
  // Numbers are held as doubles and written with the fewest digits that identify them:
  // 9223372036854775808 comes out as 9223372036854776000, and 2.0 as 2. The log text below uses an
  // exponent for the same large values.
  EXPECT_EQ(writeJson(*copy).value(), R"({"big":123456789012345680000,"p63":9223372036854776000,"two":2,"z":-0})");
  EXPECT_EQ(valueText(*copy), "map[big:1.2345678901234568e+20 p63:9.223372036854776e+18 two:2 z:-0]");
}

TEST_F(EventTemplatesTest, MissingFileLogsPathThenFails) {
  auto set = loadAllEvents(dir_.file("missing.json"), log_);
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().message().starts_with("无法读取文件 " + dir_.file("missing.json") + ": "));
  // The path is logged before the file is opened, and the failure itself is only returned, so
  // there is exactly one line.
  EXPECT_EQ(captured_.lines(), std::vector<std::string>{"加载事件文件: " + dir_.file("missing.json")});
}

TEST_F(EventTemplatesTest, CloneIsDeepAndStampsTimes) {
  auto set = load(R"({"0":[{"a":1,"b":[1,2,{"c":"x"}],"starttime":"x","n":2.50,"m":1e3,"big":9007199254740993,"t":"<&>"}]})");
  ASSERT_TRUE(set.ok());
  const Event& tmpl = set.value().at("0").front();
  auto copy = cloneEvent(tmpl, log_);
  ASSERT_TRUE(copy.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : copy->items()) keys.push_back(k);
  // The template has neither endtime nor time; the copy gains both, and its own starttime is
  // replaced. Keys come out sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "big", "endtime", "m", "n", "starttime", "t", "time"}));
  (*copy)["b"][2]["c"] = "changed";
  // The change was made three levels down, so a copy that shared nested values would alter the
  // template for later events.
  EXPECT_EQ(tmpl["b"][2]["c"], "x");
  EXPECT_EQ((*copy)["starttime"], (*copy)["time"]);
  EXPECT_TRUE(std::regex_match((*copy)["starttime"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_NE((*copy)["starttime"], "x");
  auto text = writeJson(*copy).value();
  EXPECT_NE(text.find(R"("n":2.5,)"), std::string::npos);
  EXPECT_NE(text.find(R"("m":1000,)"), std::string::npos);
  // 9007199254740993 is 2^53 + 1, which no double can hold, so it becomes the even neighbour
  // 9007199254740992.
  EXPECT_NE(text.find(R"("big":9007199254740992,)"), std::string::npos);
  EXPECT_NE(text.find(R"("t":"\u003c\u0026\u003e")"), std::string::npos);
}

TEST_F(EventTemplatesTest, NullTemplateYieldsNoCopyAndALogLine) {
  auto copy = cloneEvent(Event(nullptr), log_);
  EXPECT_FALSE(copy.has_value());
  EXPECT_EQ(captured_.countLines("Error unmarshaling cloned event: "), 1u);
}

TEST_F(EventTemplatesTest, EndTimeIsOneDayAfterStart) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  auto copy = cloneEvent(Event::object(), log_);
  ASSERT_TRUE(copy.has_value());
  // Zeroed first, since strptime() sets only the fields it reads.
  std::tm start{}, end{};
  strptime((*copy)["starttime"].get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &start);
  strptime((*copy)["endtime"].get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &end);
  // timegm() takes both texts as UTC, so the difference is purely that of the written times,
  // whatever the zone.
  EXPECT_EQ(timegm(&end) - timegm(&start), 86400);
}

}  // namespace
}  // namespace uvivi
