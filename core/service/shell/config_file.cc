/*
 * Reads JSON configuration files and checks their keys and numbers. readConfigObject settles
 * whether the file exists and hands the reading to readConfigDocument, which turns read and syntax
 * errors into messages. The callers then test the parsed object with the key and number helpers,
 * which share one key comparison and one way of quoting a key.
 */
#include "core/service/shell/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/service/json/json_reader.h"
#include "core/service/json/json_text.h"
#include "core/service/datafiles/files.h"

namespace uvivi {
namespace {

// "第 L 行第 C 列 (偏移 O)" of a byte offset (lines and columns counted from 1,
// the column in bytes).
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

Result<nlohmann::json> readConfigDocument(const std::string& filename, std::string_view what, size_t maxBytes) {
  auto content = readWholeFile(filename, maxBytes);
  if (!content.ok()) return Error(fmt::format("无法读取{} {}: {}", what, filename, content.error().message()));
  size_t errorOffset = 0;
  auto doc = parseJson(content.value(), &errorOffset);
  if (!doc.ok()) {
    // Only the position goes into the message; the parser's own error text is left out.
    return Error(fmt::format("{}格式错误 {}: JSON 语法错误，位于{}", what, filename,
                             positionText(content.value(), errorOffset)));
  }
  return std::move(doc).value();
}

Result<std::optional<nlohmann::json>> readConfigObject(const std::string& filename, std::string_view what,
                                                       size_t maxBytes) {
  struct stat st {};
  // Only ENOENT counts as absence. Another stat failure, such as a directory that may not be
  // searched, goes on to the read, so that it is reported and not taken for a missing file.
  if (::stat(filename.c_str(), &st) != 0 && errno == ENOENT) return std::optional<nlohmann::json>();
  auto doc = readConfigDocument(filename, what, maxBytes);
  if (!doc.ok()) return doc.error();
  if (!doc.value().is_object()) return Error(fmt::format("{}格式错误 {}: 顶层必须是对象", what, filename));
  return std::optional<nlohmann::json>(std::move(doc).value());
}

std::string shownKey(const std::string& key) {
  constexpr size_t kLongestKeyShown = 64;
  std::string shown;
  // The cut comes before the quoting, so the closing quote is kept and the dots stand inside the
  // quotes.
  appendJsonString(shown, key.size() > kLongestKeyShown ? key.substr(0, kLongestKeyShown) + "..." : key);
  return shown;
}

bool wholeNumberIn(const nlohmann::json& v, double low, double high) {
  if (!v.is_number()) return false;
  const double n = v.get<double>();
  // The fraction decides, not the JSON spelling: 3.0 passes and 3.5 does not. Both bounds are
  // included, and NaN fails the first comparison.
  return n == std::trunc(n) && n >= low && n <= high;
}

namespace {

bool isKnownKey(const std::string& key, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

// nlohmann::json keeps object keys sorted, so the first unknown key is the first by that order,
// not by its place in the file.
std::optional<std::string> firstUnknownKey(const nlohmann::json& object, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (!isKnownKey(key, known)) return key;
  }
  return std::nullopt;
}

void noteUnknownKeys(const nlohmann::json& doc, std::initializer_list<std::string_view> known,
                     const std::string& filename, ConfigNotes* notes) {
  // A caller that wants no warnings passes null. `found` is left untouched here.
  if (!notes) return;
  for (const auto& [key, value] : doc.items()) {
    if (isKnownKey(key, known)) continue;
    // Quoted as JSON text, so that a key holding a line break or a quote
    // stays on one line of the log.
    notes->warnings.push_back(fmt::format("配置文件 {} 中的未知键 {} 已忽略", filename, shownKey(key)));
  }
}

}  // namespace uvivi
