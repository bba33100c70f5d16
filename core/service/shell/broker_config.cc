#include "core/service/shell/broker_config.h"

#include <fmt/format.h>

#include "core/service/shell/config_file.h"

namespace uvivi {

Status loadBrokerConfig(Settings& settings, ConfigNotes* notes, const std::string& filename) {
  auto file = readConfigObject(filename, "MQTT配置文件");
  if (!file.ok()) return file.error();
  if (!file.value()) return {};
  const nlohmann::json& doc = *file.value();
  if (notes) notes->found = true;
  noteUnknownKeys(doc, {"host", "username", "password"}, filename, notes);
  Settings updated = settings;
  for (const auto& [key, target] : {std::pair{"host", &updated.mqttHost}, std::pair{"username", &updated.username},
                                    std::pair{"password", &updated.password}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_string()) return Error(fmt::format("MQTT配置文件格式错误 {}: \"{}\" 必须是文本", filename, key));
    *target = it->get<std::string>();
  }
  if (updated.mqttHost.empty()) return Error(fmt::format("MQTT配置文件格式错误 {}: \"host\" 不能为空", filename));
  settings = std::move(updated);
  return {};
}

}  // namespace uvivi
