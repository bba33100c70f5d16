// Reading scenarios: every key and its range, the key named in every
// refusal, and scenarios by the name of their file.
#include "core/service/shell/scenario_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/service/json/json_reader.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

nlohmann::json json(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : nlohmann::json();
}

TEST(ScenarioConfigTest, EveryKeyIsRead) {
  auto s = readScenario(json(R"({"gps_noise_m": 4.5, "gps_noise_correlation_s": 30,
      "signal_loss": {"mean_online_s": 300, "mean_offline_s": 60, "store_and_forward": true, "buffer_max": 50},
      "duplicate_p": 0.01, "out_of_order_p": 0.02, "clock_skew_s": 90, "clock_drift_ppm": 40,
      "malformed_p": 0.001, "position_glitch_p": 0.003,
      "vehicle": {"distinct_plates": true, "alarm_position": true}})"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  const Scenario& v = s.value();
  EXPECT_EQ(v.gpsNoiseM, 4.5);
  EXPECT_EQ(v.gpsNoiseCorrelationS, 30);
  ASSERT_TRUE(v.signalLoss);
  EXPECT_EQ(v.signalLoss->meanOnlineS, 300);
  EXPECT_EQ(v.signalLoss->meanOfflineS, 60);
  EXPECT_TRUE(v.signalLoss->storeAndForward);
  EXPECT_EQ(v.signalLoss->bufferMax, 50);
  EXPECT_EQ(v.duplicateP, 0.01);
  EXPECT_EQ(v.outOfOrderP, 0.02);
  EXPECT_EQ(v.clockSkewS, 90);
  EXPECT_EQ(v.clockDriftPpm, 40);
  EXPECT_EQ(v.malformedP, 0.001);
  EXPECT_EQ(v.positionGlitchP, 0.003);
  EXPECT_TRUE(v.vehicle.distinctPlates);
  EXPECT_TRUE(v.vehicle.alarmPosition);

  // Nothing given: every fault off, the defaults of the rest.
  auto empty = readScenario(json("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().gpsNoiseM, 0);
  EXPECT_EQ(empty.value().gpsNoiseCorrelationS, 60);
  EXPECT_FALSE(empty.value().signalLoss);
  EXPECT_FALSE(empty.value().vehicle.distinctPlates);
  auto loss = readScenario(json(R"({"signal_loss": {"mean_online_s": 1, "mean_offline_s": 2}})"));
  ASSERT_TRUE(loss.ok());
  EXPECT_FALSE(loss.value().signalLoss->storeAndForward);
  EXPECT_EQ(loss.value().signalLoss->bufferMax, 1200);
}

TEST(ScenarioConfigTest, EveryRefusalNamesItsKey) {
  struct Case {
    const char* scenario;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "scenario 必须是对象或场景文件名"},
      {"7", "scenario 必须是对象或场景文件名"},
      {R"({"gps_noise": 1})", "scenario 中有未知的键 \"gps_noise\""},
      {R"({"gps_noise_m": -1})", "scenario.gps_noise_m 必须是 0 到 10000 之间的数"},
      {R"({"gps_noise_m": "5"})", "scenario.gps_noise_m 必须是 0 到 10000 之间的数"},
      {R"({"gps_noise_correlation_s": 0})", "scenario.gps_noise_correlation_s 必须大于 0 且不超过 86400"},
      {R"({"duplicate_p": 1.5})", "scenario.duplicate_p 必须是 0 到 1 之间的数"},
      {R"({"out_of_order_p": -0.1})", "scenario.out_of_order_p 必须是 0 到 1 之间的数"},
      {R"({"malformed_p": true})", "scenario.malformed_p 必须是 0 到 1 之间的数"},
      {R"({"position_glitch_p": 2})", "scenario.position_glitch_p 必须是 0 到 1 之间的数"},
      {R"({"clock_skew_s": -5})", "scenario.clock_skew_s 必须是 0 到 3.1536e+07 之间的数"},
      {R"({"clock_drift_ppm": 200000})", "scenario.clock_drift_ppm 必须是 0 到 100000 之间的数"},
      {R"({"signal_loss": 5})", "scenario.signal_loss 必须是对象"},
      {R"({"signal_loss": {"mean_offline_s": 5}})", "scenario.signal_loss.mean_online_s 是必填字段"},
      {R"({"signal_loss": {"mean_online_s": 5}})", "scenario.signal_loss.mean_offline_s 是必填字段"},
      {R"({"signal_loss": {"mean_online_s": 0, "mean_offline_s": 5}})",
       "scenario.signal_loss.mean_online_s 必须大于 0 且不超过 1e+06"},
      {R"({"signal_loss": {"mean_online_s": 5, "mean_offline_s": 5, "buffer_max": 2.5}})",
       "scenario.signal_loss.buffer_max 必须是 0 到 100000 之间的整数"},
      {R"({"signal_loss": {"mean_online_s": 5, "mean_offline_s": 5, "store_and_forward": 1}})",
       "scenario.signal_loss.store_and_forward 必须是 true 或 false"},
      {R"({"signal_loss": {"mean_online_s": 5, "mean_offline_s": 5, "buffer": 3}})",
       "scenario.signal_loss 中有未知的键 \"buffer\""},
      {R"({"vehicle": {"plates": true}})", "scenario.vehicle 中有未知的键 \"plates\""},
      {R"({"vehicle": {"alarm_position": "yes"}})", "scenario.vehicle.alarm_position 必须是 true 或 false"},
      // A key that would break a line of the log is shown as JSON text.
      {"{\"a\\nb\": 1}", "scenario 中有未知的键 \"a\\nb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto s = readScenario(json(c.scenario));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(ScenarioConfigTest, ANameReadsItsFileInTheScenariosDirectoryOnly) {
  testing::TempDir config;
  config.write("scenarios/dead-zone_1.json", R"({"signal_loss": {"mean_online_s": 60, "mean_offline_s": 30}})");
  config.write("scenarios/bad.json", R"({"duplicate_p": 3})");
  config.write("scenarios/broken.json", R"({"duplicate_p": )");
  config.write("secret.json", R"({})");
  // A link within the directory is followed; one that leads out of it is not.
  std::filesystem::create_symlink(config.file("secret.json"), config.file("scenarios/outside.json"));
  std::filesystem::create_symlink("dead-zone_1.json", config.file("scenarios/alias.json"));
  config.write("scenarios/huge.json", R"({"gps_noise_m": 1, "padding": ")" + std::string(1 << 20, 'x') + R"("})");

  auto byName = scenarioOf(nlohmann::json("dead-zone_1"), config.path());
  ASSERT_TRUE(byName.ok()) << byName.error().message();
  ASSERT_TRUE(byName.value()->signalLoss);
  EXPECT_EQ(byName.value()->signalLoss->meanOfflineS, 30);

  auto alias = scenarioOf(nlohmann::json("alias"), config.path());
  ASSERT_TRUE(alias.ok()) << alias.error().message();
  EXPECT_EQ(alias.value()->signalLoss->meanOfflineS, 30);

  auto object = scenarioOf(json(R"({"duplicate_p": 0.5})"), config.path());
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object.value()->duplicateP, 0.5);

  const std::string dir = config.path() + "/scenarios/";
  struct Case {
    std::string name;
    std::string message;
  };
  const std::string nameRule = "scenario 场景文件名只能由字母、数字、- 和 _ 组成 (至多 64 个)";
  const Case cases[] = {
      {"missing", "scenario 场景文件不存在: " + dir + "missing.json"},
      {"bad", "场景文件 " + dir + "bad.json: scenario.duplicate_p 必须是 0 到 1 之间的数"},
      {"broken", "场景文件格式错误 " + dir + "broken.json: JSON 语法错误，位于第 1 行第 17 列 (偏移 16)"},
      {"outside", "scenario 场景文件 " + dir + "outside.json 指向场景目录之外: " +
                      std::filesystem::canonical(config.file("secret.json")).string()},
      {"huge", "无法读取场景文件 " + dir + "huge.json: read " + dir + "huge.json: file is larger than 1 MiB"},
      {"../secret", nameRule},
      {"/etc/passwd", nameRule},
      {"a.b", nameRule},
      {"", nameRule},
      {std::string(65, 'a'), nameRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scenarioOf(nlohmann::json(c.name), config.path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(ScenarioConfigTest, TheShippedExamplesAreScenariosOfWhatTheyAreNamedFor) {
  auto deadZone = scenarioOf(nlohmann::json("dead-zone"), EXAMPLES_DIR);
  ASSERT_TRUE(deadZone.ok()) << deadZone.error().message();
  ASSERT_TRUE(deadZone.value()->signalLoss);
  EXPECT_TRUE(deadZone.value()->signalLoss->storeAndForward);
  auto atLeastOnce = scenarioOf(nlohmann::json("at-least-once"), EXAMPLES_DIR);
  ASSERT_TRUE(atLeastOnce.ok()) << atLeastOnce.error().message();
  EXPECT_GT(atLeastOnce.value()->duplicateP, 0);
  auto badDevice = scenarioOf(nlohmann::json("bad-device"), EXAMPLES_DIR);
  ASSERT_TRUE(badDevice.ok()) << badDevice.error().message();
  EXPECT_GT(badDevice.value()->malformedP, 0);
  EXPECT_TRUE(badDevice.value()->vehicle.distinctPlates);
}

}  // namespace
}  // namespace uvivi
