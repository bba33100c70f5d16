#include "core/service/shell/service_config.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/service/shell/config_file.h"

namespace uvivi {
namespace {

constexpr int64_t kLargestFleetLimit = 1000000;
constexpr double kLargestSeed = 9007199254740992.0;  // 2^53

}  // namespace

Status loadServiceConfig(Settings& settings, ConfigNotes* notes, const std::string& filename) {
  auto file = readConfigObject(filename, "服务配置文件");
  if (!file.ok()) return file.error();
  if (!file.value()) return {};
  const nlohmann::json& doc = *file.value();
  if (notes) notes->found = true;
  noteUnknownKeys(doc, {"max_concurrent_trucks", "max_total_trucks", "log_records", "seed", "max_http_connections",
                        "api_token", "scale_preparation"},
                  filename, notes);
  Settings updated = settings;
  for (const auto& [key, target] : {std::pair{"max_concurrent_trucks", &updated.maxConcurrentTrucks},
                                    std::pair{"max_total_trucks", &updated.maxTotalTrucks},
                                    std::pair{"max_http_connections", &updated.maxHttpConnections}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    const double n = it->is_number() ? it->get<double>() : 0;
    if (!it->is_number() || n != std::trunc(n) || n < 1 || n > kLargestFleetLimit) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"{}\" 必须是 1 到 {} 之间的整数", filename, key,
                               kLargestFleetLimit));
    }
    *target = static_cast<int64_t>(n);
  }
  if (auto it = doc.find("seed"); it != doc.end()) {
    // Numbers are read as doubles: whole numbers are exact up to 2^53.
    const double n = it->is_number() ? it->get<double>() : -1;
    if (!it->is_number() || n != std::trunc(n) || n < 0 || n > kLargestSeed) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"seed\" 必须是 0 到 {:.0f} 之间的整数", filename, kLargestSeed));
    }
    updated.seed = static_cast<uint64_t>(n);
  }
  for (const auto& [key, target] : {std::pair{"log_records", &updated.logRecords},
                                    std::pair{"scale_preparation", &updated.scalePreparation}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_boolean()) return Error(fmt::format("服务配置文件格式错误 {}: \"{}\" 必须是 true 或 false", filename, key));
    *target = it->get<bool>();
  }
  if (auto it = doc.find("api_token"); it != doc.end()) {
    // Printable ASCII without spaces, so that it can be sent as it is in a
    // header and in the map page's address.
    const std::string token = it->is_string() ? it->get<std::string>() : std::string();
    const bool printable =
        !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (!printable) {
      return Error(fmt::format("服务配置文件格式错误 {}: \"api_token\" 必须是不含空格的可打印 ASCII 文本", filename));
    }
    updated.apiToken = token;
  }
  settings = std::move(updated);
  return {};
}

}  // namespace uvivi
