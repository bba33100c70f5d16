// Reading scenarios: every key and its range, the key named in every
// refusal, and scenarios by the name of their file.
#include "core/service/shell/scenario_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/service/json/json_reader.h"
#include "tests/support/test_files.h"

namespace uvivi {
namespace {

// Parses with the service's own parseJson. A bad text is recorded as a failure and yields a null
// value, because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one.
nlohmann::json json(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : nlohmann::json();
}

// The first scenario gives values that differ from the defaults checked at the end, such as 30
// against 60 for gps_noise_correlation_s and 50 against 1200 for buffer_max, so a key that is
// accepted but not stored fails here.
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
  // The loss settings exist only when the scenario names signal_loss, so their presence must be
  // asserted before they are dereferenced.
  ASSERT_TRUE(v.signalLoss);
  EXPECT_EQ(v.signalLoss->meanOnlineS, 300);
  EXPECT_EQ(v.signalLoss->meanOfflineS, 60);
  EXPECT_TRUE(v.signalLoss->storeAndForward);
  EXPECT_EQ(v.signalLoss->bufferMax, 50);
  // Exact comparison works although 0.01 has no exact double: the parser and the compiler round
  // the same decimal to the same nearest value. It would stop holding if the reader rescaled the
  // number.
  EXPECT_EQ(v.duplicateP, 0.01);
  EXPECT_EQ(v.outOfOrderP, 0.02);
  EXPECT_EQ(v.clockSkewS, 90);
  EXPECT_EQ(v.clockDriftPpm, 40);
  EXPECT_EQ(v.malformedP, 0.001);
  EXPECT_EQ(v.positionGlitchP, 0.003);
  EXPECT_TRUE(v.vehicle.distinctPlates);
  EXPECT_TRUE(v.vehicle.alarmPosition);
  // A vehicle object that leaves out dynamics does not turn it on, even when its other keys are
  // set.
  EXPECT_FALSE(v.vehicle.dynamics);

  // Dynamics: true takes every default; an object sets what it names, a
  // range as one number or [low, high].
  auto on = readScenario(json(R"({"vehicle": {"dynamics": true}})"));
  ASSERT_TRUE(on.ok()) << on.error().message();
  ASSERT_TRUE(on.value().vehicle.dynamics);
  EXPECT_EQ(on.value().vehicle.dynamics->cruiseKmh.low, 60);
  EXPECT_EQ(on.value().vehicle.dynamics->cruiseKmh.high, 85);
  EXPECT_FALSE(on.value().vehicle.dynamics->simulatedClock);
  auto off = readScenario(json(R"({"vehicle": {"dynamics": false}})"));
  ASSERT_TRUE(off.ok());
  // An explicit false ends in the same state as a missing key: no settings object at all, rather
  // than one with a flag switched off.
  EXPECT_FALSE(off.value().vehicle.dynamics);
  auto set = readScenario(json(R"({"vehicle": {"dynamics": {"cruise_kmh": 70, "dwell_min": [1, 2], "mass_t": 18,
      "accel_mps2": 0.4, "brake_mps2": 1.2, "lateral_mps2": 2, "speed_noise_kmh": 0, "odometer_km": [10, 20],
      "kwh_per_km": 1.5, "pack_kwh": 420, "charge_below": 20, "charge_kw": 350, "charge_to": 80, "ambient_c": -5,
      "clock": "simulated"}}})"));
  ASSERT_TRUE(set.ok()) << set.error().message();
  const DynamicsSettings& d = *set.value().vehicle.dynamics;
  // A single number becomes a range whose two ends are equal, so 70 reads as low 70 and high 70,
  // while [1, 2] below keeps its ends apart.
  EXPECT_EQ(d.cruiseKmh.low, 70);
  EXPECT_EQ(d.cruiseKmh.high, 70);
  EXPECT_EQ(d.dwellMin.low, 1);
  EXPECT_EQ(d.dwellMin.high, 2);
  // The key is mass_t but the field is emptyMassT; renaming either one must keep this pairing.
  EXPECT_EQ(d.emptyMassT, 18);
  EXPECT_EQ(d.accelMps2, 0.4);
  EXPECT_EQ(d.brakeMps2, 1.2);
  EXPECT_EQ(d.lateralMps2, 2);
  EXPECT_EQ(d.speedNoiseKmh, 0);
  EXPECT_EQ(d.odometerKm.high, 20);
  EXPECT_EQ(d.kwhPerKm, 1.5);
  EXPECT_EQ(d.packKwh, 420);
  // charge_below and charge_to are bound together: 20 and 80 pass because the second is the
  // greater. The refusal test gives 95 for charge_below alone, which fails against the default of
  // charge_to.
  EXPECT_EQ(d.chargeBelow, 20);
  EXPECT_EQ(d.chargeKw, 350);
  EXPECT_EQ(d.chargeTo, 80);
  EXPECT_EQ(d.ambientC, -5);
  EXPECT_TRUE(d.simulatedClock);

  // Nothing given: every fault off, the defaults of the rest.
  auto empty = readScenario(json("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().gpsNoiseM, 0);
  // The correlation time keeps a positive default even with the noise off, since zero lies outside
  // the range that the reader accepts for this key.
  EXPECT_EQ(empty.value().gpsNoiseCorrelationS, 60);
  EXPECT_FALSE(empty.value().signalLoss);
  EXPECT_FALSE(empty.value().vehicle.distinctPlates);
  auto loss = readScenario(json(R"({"signal_loss": {"mean_online_s": 1, "mean_offline_s": 2}})"));
  ASSERT_TRUE(loss.ok());
  // With only the two required means given, messages are not stored during a loss, yet the buffer
  // limit still has its default.
  EXPECT_FALSE(loss.value().signalLoss->storeAndForward);
  EXPECT_EQ(loss.value().signalLoss->bufferMax, 1200);
}

// Each case holds one mistake and the whole message is compared, so a change of wording, of a
// limit or of the dotted path to a key has to be made here too.
TEST(ScenarioConfigTest, EveryRefusalNamesItsKey) {
  struct Case {
    const char* scenario;
    const char* message;
  };
  // Limits appear in short general form, so 31536000 reads 3.1536e+07 and 1000000 reads 1e+06,
  // while 100000 stays as it is. A reversed range such as [90, 60] and a list of three numbers get
  // the same message as a number out of range.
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
      {R"({"vehicle": {"dynamics": "on"}})", "scenario.vehicle.dynamics 必须是 true 或对象"},
      {R"({"vehicle": {"dynamics": {"cruise": 60}}})", "scenario.vehicle.dynamics 中有未知的键 \"cruise\""},
      {R"({"vehicle": {"dynamics": {"cruise_kmh": [90, 60]}}})",
       "scenario.vehicle.dynamics.cruise_kmh 必须是 5 到 220 之间的数, 或这样的两个数 [下限, 上限]"},
      {R"({"vehicle": {"dynamics": {"dwell_min": [1, 2, 3]}}})",
       "scenario.vehicle.dynamics.dwell_min 必须是 0 到 1440 之间的数, 或这样的两个数 [下限, 上限]"},
      {R"({"vehicle": {"dynamics": {"brake_mps2": 0}}})", "scenario.vehicle.dynamics.brake_mps2 必须是 0.1 到 10 之间的数"},
      {R"({"vehicle": {"dynamics": {"charge_below": 95}}})", "scenario.vehicle.dynamics.charge_to 必须大于 charge_below"},
      {R"({"vehicle": {"dynamics": {"clock": "sim"}}})",
       "scenario.vehicle.dynamics.clock 必须是 \"wall\" 或 \"simulated\""},
      // A key that would break a line of the log is shown as JSON text.
      {"{\"a\\nb\": 1}", "scenario 中有未知的键 \"a\\nb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto s = readScenario(json(c.scenario));
    // error() is read only once the result is known to be a failure. A scenario wrongly accepted
    // ends the whole test here, whereas a wrong message below lets the remaining cases run.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(ScenarioConfigTest, ANameReadsItsFileInTheScenariosDirectoryOnly) {
  testing::TempDir config;
  config.write("scenarios/dead-zone_1.json", R"({"signal_loss": {"mean_online_s": 60, "mean_offline_s": 30}})");
  config.write("scenarios/bad.json", R"({"duplicate_p": 3})");
  // The text stops after 16 characters, where a value should follow, so the expected error is at
  // offset 16, counted from 0, which is column 17, counted from 1.
  config.write("scenarios/broken.json", R"({"duplicate_p": )");
  // The content is a valid scenario, as the empty object is accepted above, so refusing the link
  // to it can only come from where the file lies.
  config.write("secret.json", R"({})");
  // A link within the directory is followed; one that leads out of it is not.
  std::filesystem::create_symlink(config.file("secret.json"), config.file("scenarios/outside.json"));
  // The target is relative and resolves against the directory of the link itself, which keeps it
  // inside scenarios/.
  std::filesystem::create_symlink("dead-zone_1.json", config.file("scenarios/alias.json"));
  // 1 << 20 is 1048576 characters of padding, and the JSON around it takes the file just over 1
  // MiB. The unknown key padding is never reported, because the size is refused while reading.
  config.write("scenarios/huge.json", R"({"gps_noise_m": 1, "padding": ")" + std::string(1 << 20, 'x') + R"("})");

  // A JSON string is taken as a name and looked up as scenarios/<name>.json under the directory
  // given as second argument.
  auto byName = scenarioOf(nlohmann::json("dead-zone_1"), config.path());
  ASSERT_TRUE(byName.ok()) << byName.error().message();
  ASSERT_TRUE(byName.value()->signalLoss);
  EXPECT_EQ(byName.value()->signalLoss->meanOfflineS, 30);

  auto alias = scenarioOf(nlohmann::json("alias"), config.path());
  ASSERT_TRUE(alias.ok()) << alias.error().message();
  EXPECT_EQ(alias.value()->signalLoss->meanOfflineS, 30);

  // An object is read in place through the same call, so no file is needed.
  auto object = scenarioOf(json(R"({"duplicate_p": 0.5})"), config.path());
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object.value()->duplicateP, 0.5);

  const std::string dir = config.path() + "/scenarios/";
  struct Case {
    std::string name;
    std::string message;
  };
  // Names are given without an extension. As dots and slashes are not allowed, "../secret" and
  // "/etc/passwd" fail on the name rule, not as missing files; the 65 letters are one over the
  // limit.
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
    // The constructor makes a JSON string of the name without parsing it, so even the empty name
    // arrives as a string and meets the name rule.
    auto s = scenarioOf(nlohmann::json(c.name), config.path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// EXAMPLES_DIR takes the place of the configuration directory, so the examples must lie in
// scenarios/ beneath it. Only the trait that gives each example its point is checked, which leaves
// its exact numbers free to change.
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
  auto realTrucks = scenarioOf(nlohmann::json("real-trucks"), EXAMPLES_DIR);
  ASSERT_TRUE(realTrucks.ok()) << realTrucks.error().message();
  ASSERT_TRUE(realTrucks.value()->vehicle.dynamics);
  EXPECT_FALSE(realTrucks.value()->vehicle.dynamics->simulatedClock);
}

}  // namespace
}  // namespace uvivi
