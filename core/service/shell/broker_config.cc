#include "core/service/shell/broker_config.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/service/datafiles/files.h"

namespace uvivi {

Status loadBrokerConfig(Settings& settings, const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto content = readWholeFile(filename);
  if (!content.ok()) return Error(fmt::format("无法读取MQTT配置文件 {}: {}", filename, content.error().message()));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content.value());
  } catch (const std::exception& e) {
    return Error(fmt::format("MQTT配置文件格式错误 {}: {}", filename, e.what()));
  }
  if (!doc.is_object()) return Error(fmt::format("MQTT配置文件格式错误 {}: 顶层必须是对象", filename));
  Settings updated = settings;
  for (const auto& [key, target] : {std::pair{"host", &updated.mqttHost}, std::pair{"username", &updated.username},
                                    std::pair{"password", &updated.password}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_string()) return Error(fmt::format("MQTT配置文件格式错误 {}: \"{}\" 必须是文本", filename, key));
    *target = it->get<std::string>();
  }
  if (updated.mqttHost.empty()) return Error(fmt::format("MQTT配置文件格式错误 {}: \"host\" 不能为空", filename));
  updated.mqttBroker = fmt::format("tcp://{}:{}", updated.mqttHost, updated.mqttPort);
  settings = std::move(updated);
  return {};
}

}  // namespace uvivi
