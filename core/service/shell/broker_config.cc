#include "core/service/shell/broker_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "core/service/common/json_reader.h"
#include "core/service/datafiles/files.h"

namespace uvivi {
namespace {

// "第 L 行第 C 列" of a byte offset (lines and columns counted from 1, the
// column in bytes). The file's content itself never goes into a message: it
// holds the password.
std::string positionText(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("第 {} 行第 {} 列 (偏移 {})", line, column, offset);
}

}  // namespace

Status loadBrokerConfig(Settings& settings, const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto content = readWholeFile(filename);
  if (!content.ok()) return Error(fmt::format("无法读取MQTT配置文件 {}: {}", filename, content.error().message()));
  size_t errorOffset = 0;
  auto doc = parseJson(content.value(), &errorOffset);
  if (!doc.ok()) {
    return Error(fmt::format("MQTT配置文件格式错误 {}: JSON 语法错误，位于{}", filename,
                             positionText(content.value(), errorOffset)));
  }
  if (!doc.value().is_object()) return Error(fmt::format("MQTT配置文件格式错误 {}: 顶层必须是对象", filename));
  Settings updated = settings;
  for (const auto& [key, target] : {std::pair{"host", &updated.mqttHost}, std::pair{"username", &updated.username},
                                    std::pair{"password", &updated.password}}) {
    auto it = doc.value().find(key);
    if (it == doc.value().end()) continue;
    if (!it->is_string()) return Error(fmt::format("MQTT配置文件格式错误 {}: \"{}\" 必须是文本", filename, key));
    *target = it->get<std::string>();
  }
  if (updated.mqttHost.empty()) return Error(fmt::format("MQTT配置文件格式错误 {}: \"host\" 不能为空", filename));
  updated.mqttBroker = fmt::format("tcp://{}:{}", updated.mqttHost, updated.mqttPort);
  settings = std::move(updated);
  return {};
}

}  // namespace uvivi
