/*
 * Checks a JSON description of faults and builds a Scenario from it, stopping at the first error.
 * scenarioOf takes both forms: a string is vetted as a name, confined to the scenario directory
 * and read from its file, and the object found there goes through the same readScenario as an
 * object given directly. readScenario refuses unknown keys, then copies the keys that are present
 * over the defaults of a fresh Scenario, leaving nested objects to their own readers. scenarioList
 * runs scenarioOf on the files it finds, so its errors match those of a start.
 */
#include "core/service/shell/scenario_config.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <tuple>

#include <fmt/format.h>

#include "core/service/shell/config_file.h"

namespace uvivi {
namespace {

constexpr size_t kLongestName = 64;
constexpr double kLongestSpellS = 1e6;
constexpr double kLargestNoiseM = 10000;
constexpr double kLongestCorrelationS = 86400;
constexpr double kLargestSkewS = 365.0 * 86400;
constexpr double kLargestDriftPpm = 100000;
constexpr double kLargestBuffer = 100000;

// Runs before any value is read. The readers below take a missing key as "keep the default", so
// without this check a misspelt key would pass unnoticed and have no effect.
Status onlyKnownKeys(const nlohmann::json& object, std::string_view path, std::initializer_list<std::string_view> known) {
  if (auto key = firstUnknownKey(object, known)) return Error(fmt::format("{} 中有未知的键 {}", path, shownKey(*key)));
  return {};
}

// Reads the members of one object, each named by its path.
class MemberReader {
 public:
  // Keeps a reference to the object, which must outlive the reader. The path is copied and serves
  // only the error texts.
  MemberReader(const nlohmann::json& object, std::string path) : object_(object), path_(std::move(path)) {}

  bool has(const char* key) const { return object_.contains(key); }

  // A number from `low` to `high`; above `low` only when `lowExcluded`.
  Status number(const char* key, double low, double high, double& target, bool lowExcluded = false) const {
    auto it = object_.find(key);
    // An absent key is no error: the target keeps the value it came with. whole and flag follow
    // the same rule.
    if (it == object_.end()) return {};
    // is_number comes first because get<double> throws on other types. With low 0 and lowExcluded,
    // 0 is refused and 0.001 passes; the upper end is included in both cases.
    const bool fits = it->is_number() && (lowExcluded ? it->get<double>() > low : it->get<double>() >= low) &&
                      it->get<double>() <= high;
    if (!fits) {
      return Error(lowExcluded ? fmt::format("{}.{} 必须大于 {:g} 且不超过 {:g}", path_, key, low, high)
                               : fmt::format("{}.{} 必须是 {:g} 到 {:g} 之间的数", path_, key, low, high));
    }
    target = it->get<double>();
    return {};
  }

  Status whole(const char* key, double low, double high, int64_t& target) const {
    auto it = object_.find(key);
    if (it == object_.end()) return {};
    if (!wholeNumberIn(*it, low, high)) {
      return Error(fmt::format("{}.{} 必须是 {:g} 到 {:g} 之间的整数", path_, key, low, high));
    }
    target = static_cast<int64_t>(it->get<double>());
    return {};
  }

  Status flag(const char* key, bool& target) const {
    auto it = object_.find(key);
    if (it == object_.end()) return {};
    if (!it->is_boolean()) return Error(fmt::format("{}.{} 必须是 true 或 false", path_, key));
    target = it->get<bool>();
    return {};
  }

  // Tells three cases apart: an error for a value that is no object, a null pointer for an absent
  // key, otherwise a pointer into the parent document, valid only while that document lives
  // unchanged.
  Result<const nlohmann::json*> object(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return static_cast<const nlohmann::json*>(nullptr);
    if (!it->is_object()) return Error(fmt::format("{}.{} 必须是对象", path_, key));
    return &*it;
  }

  Status required(const char* key) const {
    if (!has(key)) return Error(fmt::format("{}.{} 是必填字段", path_, key));
    return {};
  }

 private:
  const nlohmann::json& object_;
  const std::string path_;
};

Result<SignalLoss> readSignalLoss(const nlohmann::json& object) {
  const std::string path = "scenario.signal_loss";
  if (auto err = onlyKnownKeys(object, path, {"mean_online_s", "mean_offline_s", "store_and_forward", "buffer_max"});
      !err.ok()) {
    return err.error();
  }
  const MemberReader r(object, path);
  SignalLoss loss;
  // Both means are tested for presence before either is tested for range, so {"mean_online_s": 0}
  // is reported as lacking mean_offline_s.
  for (const char* key : {"mean_online_s", "mean_offline_s"}) {
    if (auto err = r.required(key); !err.ok()) return err.error();
  }
  for (const auto& [key, target] : {std::pair{"mean_online_s", &loss.meanOnlineS},
                                    std::pair{"mean_offline_s", &loss.meanOfflineS}}) {
    if (auto err = r.number(key, 0, kLongestSpellS, *target, /*lowExcluded=*/true); !err.ok()) return err.error();
  }
  if (auto err = r.flag("store_and_forward", loss.storeAndForward); !err.ok()) return err.error();
  if (auto err = r.whole("buffer_max", 0, kLargestBuffer, loss.bufferMax); !err.ok()) return err.error();
  return loss;
}

// A value drawn from a range: a number, or [low, high] from `low` to `high`.
Status readRange(const nlohmann::json& object, const std::string& path, const char* key, double low, double high,
                 DrawRange& target) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  const auto within = [&](const nlohmann::json& v) {
    return v.is_number() && v.get<double>() >= low && v.get<double>() <= high;
  };
  // A single number becomes a range with equal ends: 80 is stored as [80, 80].
  if (within(*it)) {
    target = DrawRange{it->get<double>(), it->get<double>()};
    return {};
  }
  // The size is tested before the elements are indexed. [60, 90] passes if both lie within the
  // limits, while [90, 60] falls through to the error.
  if (it->is_array() && it->size() == 2 && within((*it)[0]) && within((*it)[1]) &&
      (*it)[0].get<double>() <= (*it)[1].get<double>()) {
    target = DrawRange{(*it)[0].get<double>(), (*it)[1].get<double>()};
    return {};
  }
  return Error(fmt::format("{}.{} 必须是 {:g} 到 {:g} 之间的数, 或这样的两个数 [下限, 上限]", path, key, low, high));
}

Result<DynamicsSettings> readDynamics(const nlohmann::json& value) {
  DynamicsSettings d;
  // true alone asks for the defaults. readVehicle never passes false on; here it would be refused
  // as no object.
  if (value.is_boolean() && value.get<bool>()) return d;
  const std::string path = "scenario.vehicle.dynamics";
  if (!value.is_object()) return Error(path + " 必须是 true 或对象");
  if (auto err = onlyKnownKeys(value, path,
                               {"cruise_kmh", "mass_t", "accel_mps2", "brake_mps2", "lateral_mps2", "speed_noise_kmh",
                                "dwell_min", "odometer_km", "kwh_per_km", "pack_kwh", "charge_below", "charge_kw",
                                "charge_to", "ambient_c", "clock"});
      !err.ok()) {
    return err.error();
  }
  for (const auto& [key, low, high, target] :
       {std::tuple{"cruise_kmh", 5.0, 220.0, &d.cruiseKmh}, std::tuple{"dwell_min", 0.0, 1440.0, &d.dwellMin},
        std::tuple{"odometer_km", 0.0, 900000.0, &d.odometerKm}}) {
    if (auto err = readRange(value, path, key, low, high, *target); !err.ok()) return err.error();
  }
  const MemberReader r(value, path);
  for (const auto& [key, low, high, target] :
       {std::tuple{"mass_t", 1.0, 100.0, &d.emptyMassT}, std::tuple{"accel_mps2", 0.05, 5.0, &d.accelMps2},
        std::tuple{"brake_mps2", 0.1, 10.0, &d.brakeMps2}, std::tuple{"lateral_mps2", 0.1, 10.0, &d.lateralMps2},
        std::tuple{"speed_noise_kmh", 0.0, 20.0, &d.speedNoiseKmh}, std::tuple{"kwh_per_km", 0.0, 20.0, &d.kwhPerKm},
        std::tuple{"pack_kwh", 10.0, 2000.0, &d.packKwh}, std::tuple{"charge_below", 0.0, 100.0, &d.chargeBelow},
        std::tuple{"charge_kw", 1.0, 1000.0, &d.chargeKw}, std::tuple{"charge_to", 1.0, 100.0, &d.chargeTo},
        std::tuple{"ambient_c", -40.0, 50.0, &d.ambientC}}) {
    if (auto err = r.number(key, low, high, *target); !err.ok()) return err.error();
  }
  // Compared only once both are read, so a given value is also held against the other's default.
  // Equal values are refused: with charge_below 80, a charge_to of 80 fails.
  if (d.chargeTo <= d.chargeBelow) return Error(path + ".charge_to 必须大于 charge_below");
  if (auto it = value.find("clock"); it != value.end()) {
    // A JSON value of another type is unequal to both strings, so 5 or null ends in this error
    // without a type check of its own.
    if (*it != "wall" && *it != "simulated") return Error(path + ".clock 必须是 \"wall\" 或 \"simulated\"");
    d.simulatedClock = *it == "simulated";
  }
  return d;
}

Result<VehicleIdentity> readVehicle(const nlohmann::json& object) {
  const std::string path = "scenario.vehicle";
  if (auto err = onlyKnownKeys(object, path, {"distinct_plates", "alarm_position", "dynamics"}); !err.ok()) {
    return err.error();
  }
  const MemberReader r(object, path);
  VehicleIdentity vehicle;
  if (auto err = r.flag("distinct_plates", vehicle.distinctPlates); !err.ok()) return err.error();
  if (auto err = r.flag("alarm_position", vehicle.alarmPosition); !err.ok()) return err.error();
  // false counts as absent and leaves vehicle.dynamics as it was made. Everything else goes to
  // readDynamics, which refuses values such as 5.
  if (auto it = object.find("dynamics"); it != object.end() && !(it->is_boolean() && !it->get<bool>())) {
    auto dynamics = readDynamics(*it);
    if (!dynamics.ok()) return dynamics.error();
    vehicle.dynamics = std::move(dynamics).value();
  }
  return vehicle;
}

// Guards the path built from the name: with no dot and no slash allowed, ".." or another directory
// cannot be spelled. Plain character ranges keep the answer independent of the locale, and the
// bytes of a non-ASCII letter are refused.
bool isScenarioName(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

Result<Scenario> readScenario(const nlohmann::json& value) {
  if (!value.is_object()) return Error("scenario 必须是对象或场景文件名");
  if (auto err = onlyKnownKeys(value, "scenario",
                               {"gps_noise_m", "gps_noise_correlation_s", "signal_loss", "duplicate_p",
                                "out_of_order_p", "clock_skew_s", "clock_drift_ppm", "malformed_p",
                                "position_glitch_p", "vehicle"});
      !err.ok()) {
    return err.error();
  }
  const MemberReader r(value, "scenario");
  Scenario s;
  if (auto err = r.number("gps_noise_m", 0, kLargestNoiseM, s.gpsNoiseM); !err.ok()) return err.error();
  if (auto err = r.number("gps_noise_correlation_s", 0, kLongestCorrelationS, s.gpsNoiseCorrelationS,
                          /*lowExcluded=*/true);
      !err.ok()) {
    return err.error();
  }
  for (const auto& [key, target] :
       {std::pair{"duplicate_p", &s.duplicateP}, std::pair{"out_of_order_p", &s.outOfOrderP},
        std::pair{"malformed_p", &s.malformedP}, std::pair{"position_glitch_p", &s.positionGlitchP}}) {
    if (auto err = r.number(key, 0, 1, *target); !err.ok()) return err.error();
  }
  if (auto err = r.number("clock_skew_s", 0, kLargestSkewS, s.clockSkewS); !err.ok()) return err.error();
  if (auto err = r.number("clock_drift_ppm", 0, kLargestDriftPpm, s.clockDriftPpm); !err.ok()) return err.error();
  auto loss = r.object("signal_loss");
  if (!loss.ok()) return loss.error();
  // Null means the key is absent, and s.signalLoss keeps its initial value. A JSON null is no
  // object and was already refused by object().
  if (loss.value()) {
    auto read = readSignalLoss(*loss.value());
    if (!read.ok()) return read.error();
    s.signalLoss = read.value();
  }
  auto vehicle = r.object("vehicle");
  if (!vehicle.ok()) return vehicle.error();
  if (vehicle.value()) {
    auto read = readVehicle(*vehicle.value());
    if (!read.ok()) return read.error();
    s.vehicle = read.value();
  }
  return s;
}

namespace {

// A scenario file that resolves (through symbolic links) to a place outside
// its directory is refused: the name alone cannot reach elsewhere, a link
// planted in the directory must not either. A file that does not exist is
// left to the reader's own message.
Status requireInside(const std::string& dir, const std::string& filename) {
  // symlink_status looks at the entry itself, not at its target. A dangling link therefore counts
  // as present and fails below in canonical, while a missing entry succeeds here and is reported
  // by scenarioOf.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(filename, ec))) return {};
  const auto file = std::filesystem::canonical(filename, ec);
  if (ec) return Error(fmt::format("无法读取场景文件 {}: {}", filename, ec.message()));
  // The directory is resolved as well, because it may itself be reached through a link; a resolved
  // file compared with an unresolved directory would then be refused wrongly.
  const auto base = std::filesystem::canonical(dir, ec);
  if (ec) return Error(fmt::format("无法读取场景文件 {}: {}", filename, ec.message()));
  // Compares whole path components, not characters. With base /c/scenarios, the file
  // /c/scenarios/a.json uses up all of base and is accepted, while /c/scenarios-old/a.json differs
  // at the last component and is refused, although its text begins the same way.
  const auto [end, unused] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (end != base.end()) return Error(fmt::format("scenario 场景文件 {} 指向场景目录之外: {}", filename, file.string()));
  return {};
}

}  // namespace

Result<std::shared_ptr<const Scenario>> scenarioOf(const nlohmann::json& value, const std::string& configDir) {
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (!isScenarioName(name)) {
      return Error(fmt::format("scenario 场景文件名只能由字母、数字、- 和 _ 组成 (至多 {} 个)", kLongestName));
    }
    const std::string filename = configDir + "/scenarios/" + name + ".json";
    // Comes before the read, so a link leading outside is refused without its target being read.
    if (auto err = requireInside(configDir + "/scenarios", filename); !err.ok()) return err.error();
    auto file = readConfigObject(filename, "场景文件", kMaxScenarioFileBytes);
    if (!file.ok()) return file.error();
    // An empty value without an error stands for a missing file. The service's own configuration
    // may be missing, but a scenario that was named may not.
    if (!file.value()) return Error(fmt::format("scenario 场景文件不存在: {}", filename));
    auto read = readScenario(*file.value());
    if (!read.ok()) return Error(fmt::format("场景文件 {}: {}", filename, read.error().message()));
    return std::make_shared<const Scenario>(std::move(read).value());
  }
  auto read = readScenario(value);
  if (!read.ok()) return read.error();
  return std::make_shared<const Scenario>(std::move(read).value());
}

nlohmann::json scenarioList(const std::string& configDir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an iterator already at its end,
  // so the result is an empty list and not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(configDir + "/scenarios", ec)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".json" || !entry.is_regular_file(ec)) continue;
    // The same name check as in scenarioOf: a.b.json has the stem a.b and is left out, since no
    // start could name it.
    if (isScenarioName(path.stem().string())) names.push_back(path.stem().string());
  }
  // Directory order is unspecified; sorting makes the answer repeatable.
  std::sort(names.begin(), names.end());
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& name : names) {
    nlohmann::json item = {{"name", name}};
    if (auto scenario = scenarioOf(name, configDir); !scenario.ok()) {
      item["error"] = scenario.error().message();
    } else {
      nlohmann::json keys = nlohmann::json::array();
      // Read a second time because scenarioOf returns the Scenario and not the keys the file gave.
      // If the file has vanished since the check above, keys stays an empty array.
      auto file = readConfigObject(configDir + "/scenarios/" + name + ".json", "场景文件", kMaxScenarioFileBytes);
      if (file.ok() && file.value()) {
        for (const auto& [key, value] : file.value()->items()) keys.push_back(key);
      }
      item["keys"] = keys;
    }
    list.push_back(std::move(item));
  }
  return {{"scenarios", list}};
}

}  // namespace uvivi
