// Reading an optional configuration file below the working directory: one
// JSON object, read by the service's JSON reader. The file's content never
// goes into a message (the broker file holds a password): a syntax error is
// named by its line, column and byte offset.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"
#include "core/service/datafiles/files.h"

namespace uvivi {

// No value when the file does not exist. Errors, with `what` naming the file
// ("MQTT配置文件"): "无法读取<what> <path>: <reason>", "<what>格式错误 <path>: JSON
// 语法错误，位于第 <line> 行第 <column> 列 (偏移 <offset>)", "<what>格式错误 <path>: 顶层必须是对象".
Result<std::optional<nlohmann::json>> readConfigObject(const std::string& filename, std::string_view what,
                                                       size_t maxBytes = kMaxDataFileBytes);

// A file that must exist, of any JSON value, with the same errors.
Result<nlohmann::json> readConfigDocument(const std::string& filename, std::string_view what,
                                          size_t maxBytes = kMaxDataFileBytes);

// What the start-up says of a configuration file it read: whether it was
// there, and a warning per key it does not know (the key is ignored).
struct ConfigNotes {
  bool found = false;
  std::vector<std::string> warnings;
};

// A key as a message shows it: JSON text (a line break stays on the line),
// cut after 64 bytes.
std::string shownKey(const std::string& key);

// Whether `v` is a whole number from `low` to `high`. Numbers are read as
// doubles: whole numbers are exact up to 2^53.
bool wholeNumberIn(const nlohmann::json& v, double low, double high);

// The first key of `object` not in `known`, if there is one.
std::optional<std::string> firstUnknownKey(const nlohmann::json& object, std::initializer_list<std::string_view> known);

// Adds a warning to `notes` for every key of `doc` not in `known`:
// "配置文件 <path> 中的未知键 <key> 已忽略", the key quoted as JSON text (a long key
// is cut).
void noteUnknownKeys(const nlohmann::json& doc, std::initializer_list<std::string_view> known,
                     const std::string& filename, ConfigNotes* notes);

}  // namespace uvivi
