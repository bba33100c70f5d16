/*
 * Checks how a list of fleets is read from JSON, both from text in memory and from a configuration
 * file. Small helpers build the JSON, parseFleets turns it into fleet specs with defaults and
 * ready-made log texts, and loadFleetsConfig does the same for a file and stores the outcome in
 * the settings. Successful reads are compared field by field and refusals by their full message,
 * so rewording a message means changing it here as well. A refused file leaves the settings as
 * they were, while an unknown key at the top level only gives a warning.
 */
#include "core/service/shell/fleets_config.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/service/json/json_reader.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

// Text that is not JSON fails the test at once, so an error compared by the tests is one from
// parseFleets and not from the JSON reader.
Result<FleetList> fleetsOf(const std::string& text) {
  auto doc = parseJson(text);
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc.ok()) return doc.error();
  return parseFleets(doc.value());
}

// One fleet entry with a route file, `extra` members after it.
std::string fleet(const std::string& name, const std::string& extra = "") {
  // The doubled braces print as single ones. The comma appears only when extra has content, and
  // braces within extra are left alone because it is an argument and not part of the format.
  return fmt::format(R"({{"name": "{}", "route_file": "r.json"{}{}}})", name, extra.empty() ? "" : ", ", extra);
}

// Takes entries as raw text, so that a test can also pass something that is no object, such as 3.
std::string list(std::initializer_list<std::string> fleets) {
  std::string out = R"({"fleets": [)";
  bool first = true;
  for (const auto& f : fleets) {
    out += (first ? "" : ", ") + f;
    first = false;
  }
  return out + "]}";
}

// Keeps the shipped example in step with the built-in defaults: a changed default has to be
// changed in the example file too.
TEST(FleetsConfigTest, TheExampleFileSpellsOutTheTwoFleetsOfTheDataDirectory) {
  testing::TempDir dir;
  Settings settings;
  ConfigNotes notes;
  ASSERT_TRUE(loadFleetsConfig(settings, &notes, EXAMPLES_DIR "/fleets.example.json").ok());
  EXPECT_TRUE(notes.found);
  EXPECT_TRUE(notes.warnings.empty());
  EXPECT_EQ(settings.fleetsFile, EXAMPLES_DIR "/fleets.example.json");
  const FleetList defaults = defaultFleets("./data");
  // Fatal, because the loop below indexes both lists with the same i.
  ASSERT_EQ(settings.fleets.size(), defaults.size());
  for (size_t i = 0; i < defaults.size(); ++i) {
    const FleetSpec& read = settings.fleets[i];
    const FleetSpec& expected = defaults[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(read.name, expected.name);
    EXPECT_EQ(read.label, expected.label);
    EXPECT_EQ(read.routeFile, expected.routeFile);
    EXPECT_EQ(read.reversed, expected.reversed);
    EXPECT_EQ(read.templatesFile, expected.templatesFile);
    EXPECT_EQ(read.vehicleType, expected.vehicleType);
    EXPECT_EQ(read.everyMinutes, expected.everyMinutes);
    // Whether the rule exists is compared first; its contents are read only when both sides have
    // one.
    EXPECT_EQ(read.afterArrival.has_value(), expected.afterArrival.has_value());
    if (read.afterArrival && expected.afterArrival) {
      EXPECT_EQ(read.afterArrival->source, expected.afterArrival->source);
      EXPECT_EQ(read.afterArrival->arrival, expected.afterArrival->arrival);
    }
    EXPECT_EQ(read.truckCount, expected.truckCount);
  }
  // Without the file nothing changes.
  Settings untouched;
  ConfigNotes none;
  // A missing file is no error: the load succeeds, found stays false, and the two default fleets
  // remain.
  ASSERT_TRUE(loadFleetsConfig(untouched, &none, dir.file("fleets.json")).ok());
  EXPECT_FALSE(none.found);
  EXPECT_EQ(untouched.fleets.size(), 2u);
  EXPECT_TRUE(untouched.fleetsFile.empty());
}

TEST(FleetsConfigTest, ValuesDefaultsAndTheirTexts) {
  // One fleet for each way of launching: at its own interval, after another fleet's arrival, and
  // with nothing said.
  auto fleets = fleetsOf(list({fleet("a-1", R"("launch": {"every_minutes": 0.5}, "truck_count": 0)"),
                               fleet("B_2", R"("label": "{北}矿", "direction": "reversed", "templates": "t.json",
                                               "vehicle_type": "柴油",
                                               "launch": {"after_arrival": {"fleet": "a-1", "arrival": 3}})"),
                               fleet("c")}));
  ASSERT_TRUE(fleets.ok()) << fleets.error().message();
  const FleetList& f = fleets.value();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].everyMinutes, 0.5);
  // 0 is a valid count, kept as given and not taken for a missing value.
  EXPECT_EQ(f[0].truckCount, 0);
  // Without a label the name stands in for it.
  EXPECT_EQ(f[0].label, "a-1");
  EXPECT_EQ(f[0].vehicleType, "electric");
  EXPECT_FALSE(f[0].reversed);
  EXPECT_TRUE(f[0].templatesFile.empty());
  ASSERT_TRUE(f[1].afterArrival);
  // The rule names its source fleet, but the spec stores the position in the list, here 0 for a-1.
  EXPECT_EQ(f[1].afterArrival->source, 0u);
  EXPECT_EQ(f[1].afterArrival->arrival, 3);
  EXPECT_TRUE(f[1].reversed);
  EXPECT_EQ(f[1].vehicleType, "柴油");
  EXPECT_FALSE(f[2].everyMinutes);  // the start's frequency
  EXPECT_FALSE(f[2].afterArrival);
  // A label is text, not a format: its braces stay as they are.
  EXPECT_EQ(fmt::format(fmt::runtime(f[1].texts.launching), 3, 0.5), "开始{北}矿路线，共发车 3 辆车，每 0.50 分钟发一辆车");
  EXPECT_EQ(fmt::format(fmt::runtime(f[1].texts.limitedTo), 2), "限制{北}矿发车数量为 2 辆车，因达到最大并发限制");
  // Compared without formatting, since this text and the summary are already complete. The
  // launching and limitedTo texts are still format strings, so in those the label's braces must be
  // escaped to come out single.
  EXPECT_EQ(f[1].texts.arrivalLaunch, "检测到 a-1 路线有车第 3 次到达目标点，开始发车{北}矿");
  EXPECT_EQ(f[1].texts.summary, "{北}矿");
  // A fleet launched at the start refuses with the start's own replies.
  EXPECT_EQ(f[0].texts.totalReached, "无法发车，达到最大总车辆数限制");
  EXPECT_EQ(fmt::format(fmt::runtime(f[0].texts.templatesCount), 4), "a-1 事件类型数量: 4");
  // The fleet launched by an arrival, at position 1, comes after the two launched at the start,
  // whose own order is kept.
  EXPECT_EQ(summaryOrder(f), (std::vector<size_t>{0, 2, 1}));
}

TEST(FleetsConfigTest, RefusalsNameWhatIsWrong) {
  std::string many = R"({"fleets": [)";
  // 65 entries, one more than the limit, with distinct names so that the refusal is about their
  // number.
  for (int i = 0; i < 65; ++i) many += (i ? ", " : "") + fleet(fmt::format("f{}", i));
  many += "]}";
  // Some inputs are wrong in two ways and fix which check comes first. An arrival of 0 in a rule
  // that names its own fleet is refused for the number and not for the ring, and a missing arrival
  // is reported before the unknown fleet b.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({})", "\"fleets\" 必须是 1 到 64 个车队的列表"},
      {R"({"fleets": []})", "\"fleets\" 必须是 1 到 64 个车队的列表"},
      {R"({"fleets": {}})", "\"fleets\" 必须是 1 到 64 个车队的列表"},
      {many, "\"fleets\" 必须是 1 到 64 个车队的列表"},
      {list({"3"}), "fleets[0] 必须是对象"},
      {list({R"({"route_file": "r.json"})"}), "fleets[0].name 是必填字段"},
      {list({fleet("has space")}), "fleets[0].name 必须是 1 到 32 个字母、数字、_ 或 -"},
      {list({fleet("")}), "fleets[0].name 必须是 1 到 32 个字母、数字、_ 或 -"},
      {list({fleet(std::string(33, 'a'))}), "fleets[0].name 必须是 1 到 32 个字母、数字、_ 或 -"},
      {list({fleet("路线")}), "fleets[0].name 必须是 1 到 32 个字母、数字、_ 或 -"},
      {list({fleet("a"), fleet("a")}), "车队名称 \"a\" 重复 (fleets[1])"},
      {list({R"({"name": "a"})"}), "fleets[0].route_file 是必填字段"},
      {list({fleet("a", R"("route": "x")")}), "fleets[0] 中的未知键 \"route\""},
      {list({fleet("a", R"("direction": "backwards")")}), "fleets[0].direction 必须是 \"as_read\" 或 \"reversed\""},
      {list({fleet("a", R"("label": "")")}), "fleets[0].label 必须是 1 到 256 字节的文本"},
      {list({fleet("a", R"("vehicle_type": 7)")}), "fleets[0].vehicle_type 必须是 1 到 256 字节的文本"},
      {list({fleet("a", R"("truck_count": -1)")}), "fleets[0].truck_count 必须是 0 到 1000000 之间的整数"},
      {list({fleet("a", R"("truck_count": 1.5)")}), "fleets[0].truck_count 必须是 0 到 1000000 之间的整数"},
      {list({fleet("a", R"("launch": {"every_minutes": 0})")}),
       "fleets[0].launch.every_minutes 必须是大于 0、不超过 1000000 的数"},
      {list({fleet("a", R"("launch": {})")}),
       "fleets[0].launch 必须是 {\"every_minutes\": X} 或 {\"after_arrival\": {\"fleet\": 名称, \"arrival\": K}}"},
      {list({fleet("a", R"("launch": {"every_minutes": 1, "after_arrival": {}})")}),
       "fleets[0].launch 必须是 {\"every_minutes\": X} 或 {\"after_arrival\": {\"fleet\": 名称, \"arrival\": K}}"},
      {list({fleet("a", R"("launch": {"daily": 1})")}), "fleets[0].launch 中的未知键 \"daily\""},
      {list({fleet("a", R"("launch": {"after_arrival": {"fleet": "b"}})")}),
       "fleets[0].launch.after_arrival.arrival 是必填字段"},
      {list({fleet("a", R"("launch": {"after_arrival": {"fleet": "a", "arrival": 0}})")}),
       "fleets[0].launch.after_arrival.arrival 必须是 1 到 1000000 之间的整数"},
      {list({fleet("a", R"("launch": {"after_arrival": {"fleet": "b", "arrival": 1, "at": 2}})")}),
       "fleets[0].launch.after_arrival 中的未知键 \"at\""},
      {list({fleet("a"), fleet("b", R"("launch": {"after_arrival": {"fleet": "nowhere", "arrival": 2}})")}),
       "fleets[1].launch.after_arrival.fleet: 未知的车队 \"nowhere\""},
      {list({fleet("a", R"("launch": {"after_arrival": {"fleet": "a", "arrival": 1}})")}),
       "车队 \"a\" 永远不会发车: 到达后发车的规则形成环 (a -> a)"},
      {list({fleet("x"), fleet("a", R"("launch": {"after_arrival": {"fleet": "b", "arrival": 1}})"),
             fleet("b", R"("launch": {"after_arrival": {"fleet": "a", "arrival": 2}})"),
             fleet("c", R"("launch": {"after_arrival": {"fleet": "b", "arrival": 2}})")}),
       "车队 \"a\" 永远不会发车: 到达后发车的规则形成环 (a -> b -> a)"},
  };
  // In the last case a and b wait for each other while c merely waits for b. The message names a,
  // the first of them in the list, and shows only the ring itself, without c.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fleets = fleetsOf(c.text);
    ASSERT_FALSE(fleets.ok());
    EXPECT_EQ(fleets.error().message(), c.message);
  }
}

TEST(FleetsConfigTest, TheFilesErrorsNameItAndUnknownTopLevelKeysAreWarnedOf) {
  testing::TempDir dir;
  dir.write("fleets.json", list({fleet("a"), fleet("a")}));
  Settings settings;
  // The notes are optional: null is accepted here.
  auto err = loadFleetsConfig(settings, nullptr, dir.file("fleets.json"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "车队配置文件格式错误 " + dir.file("fleets.json") + ": 车队名称 \"a\" 重复 (fleets[1])");
  EXPECT_EQ(settings.fleets.size(), 2u);  // unchanged
  dir.write("fleets.json", R"({"fleets": [)" + fleet("a") + R"(], "version": 2})");
  ConfigNotes notes;
  ASSERT_TRUE(loadFleetsConfig(settings, &notes, dir.file("fleets.json")).ok());
  // Unknown keys are treated by level: at the top they give a warning and the file is used,
  // whereas inside a fleet entry they refuse the file.
  ASSERT_EQ(notes.warnings.size(), 1u);
  EXPECT_NE(notes.warnings[0].find("\"version\""), std::string::npos);
  // The file's list replaces the two default fleets; it is not added to them.
  ASSERT_EQ(settings.fleets.size(), 1u);
  EXPECT_EQ(settings.fleets[0].name, "a");
  dir.write("fleets.json", "[");
  // Broken JSON gets the same opening words as a refused list, so both read as an error of the
  // fleets file.
  EXPECT_TRUE(loadFleetsConfig(settings, nullptr, dir.file("fleets.json"))->message().starts_with("车队配置文件格式错误 "));
}

}  // namespace
}  // namespace uvivi
