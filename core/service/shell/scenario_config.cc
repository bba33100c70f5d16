#include "core/service/shell/scenario_config.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>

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

Status onlyKnownKeys(const nlohmann::json& object, std::string_view path, std::initializer_list<std::string_view> known) {
  if (auto key = firstUnknownKey(object, known)) return Error(fmt::format("{} 中有未知的键 {}", path, shownKey(*key)));
  return {};
}

// Reads the members of one object, each named by its path.
class MemberReader {
 public:
  MemberReader(const nlohmann::json& object, std::string path) : object_(object), path_(std::move(path)) {}

  bool has(const char* key) const { return object_.contains(key); }

  // A number from `low` to `high`; above `low` only when `lowExcluded`.
  Status number(const char* key, double low, double high, double& target, bool lowExcluded = false) const {
    auto it = object_.find(key);
    if (it == object_.end()) return {};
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

Result<VehicleIdentity> readVehicle(const nlohmann::json& object) {
  const std::string path = "scenario.vehicle";
  if (auto err = onlyKnownKeys(object, path, {"distinct_plates", "alarm_position"}); !err.ok()) return err.error();
  const MemberReader r(object, path);
  VehicleIdentity vehicle;
  if (auto err = r.flag("distinct_plates", vehicle.distinctPlates); !err.ok()) return err.error();
  if (auto err = r.flag("alarm_position", vehicle.alarmPosition); !err.ok()) return err.error();
  return vehicle;
}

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
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(filename, ec))) return {};
  const auto file = std::filesystem::canonical(filename, ec);
  if (ec) return Error(fmt::format("无法读取场景文件 {}: {}", filename, ec.message()));
  const auto base = std::filesystem::canonical(dir, ec);
  if (ec) return Error(fmt::format("无法读取场景文件 {}: {}", filename, ec.message()));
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
    if (auto err = requireInside(configDir + "/scenarios", filename); !err.ok()) return err.error();
    auto file = readConfigObject(filename, "场景文件", kMaxScenarioFileBytes);
    if (!file.ok()) return file.error();
    if (!file.value()) return Error(fmt::format("scenario 场景文件不存在: {}", filename));
    auto read = readScenario(*file.value());
    if (!read.ok()) return Error(fmt::format("场景文件 {}: {}", filename, read.error().message()));
    return std::make_shared<const Scenario>(std::move(read).value());
  }
  auto read = readScenario(value);
  if (!read.ok()) return read.error();
  return std::make_shared<const Scenario>(std::move(read).value());
}

}  // namespace uvivi
