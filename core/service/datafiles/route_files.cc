#include "core/service/datafiles/route_files.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/service/common/value_text.h"
#include "core/service/datafiles/files.h"
#include "core/service/datafiles/json_file.h"

namespace uvivi {
namespace {

using RawRoute = std::vector<std::vector<double>>;

Result<RawRoute> decodeRawRoute(const nlohmann::json& doc) {
  RawRoute raw;
  if (doc.is_null()) return raw;
  if (!doc.is_array()) return Error(fmt::format("json: cannot unmarshal {} into a route", doc.type_name()));
  raw.reserve(doc.size());
  for (const auto& point : doc) {
    std::vector<double>& numbers = raw.emplace_back();
    if (point.is_null()) continue;
    if (!point.is_array()) {
      return Error(fmt::format("json: cannot unmarshal {} into a route point", point.type_name()));
    }
    numbers.reserve(point.size());
    for (const auto& n : point) {
      if (n.is_null()) {
        numbers.push_back(0);
      } else if (n.is_number()) {
        numbers.push_back(n.get<double>());
      } else {
        return Error(fmt::format("json: cannot unmarshal {} into a route point number", n.type_name()));
      }
    }
  }
  return raw;
}

}  // namespace

int64_t attributeFromNumber(double value) {
  // 2^63 is exactly representable; every double below it in magnitude fits.
  constexpr double kLimit = 9223372036854775808.0;
  const double t = std::trunc(value);
  if (!(t >= -kLimit && t < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

Result<RouteList> loadRouteFromFile(const std::string& filename, Logger& log) {
  auto path = absolutePath(filename);
  if (!path.ok()) return Error(fmt::format("无法获取文件绝对路径: {}", path.error().message()));
  log.logf("加载路线文件: {}", path.value());
  auto content = readWholeFile(path.value());
  if (!content.ok()) return Error(fmt::format("无法读取文件 {}: {}", path.value(), content.error().message()));
  return parseRoute(content.value(), log);
}

Result<RouteList> parseRoute(const std::string& content, Logger& log) {
  auto doc = parseDataJson(content);
  if (!doc.ok()) return Error(fmt::format("无法解析 JSON 数据: {}", doc.error().message()));
  auto raw = decodeRawRoute(doc.value());
  if (!raw.ok()) return Error(fmt::format("无法解析 JSON 数据: {}", raw.error().message()));
  log.logf("成功解析 JSON 路线数据，包含 {} 个点", raw.value().size());
  RouteList route;
  route.reserve(raw.value().size());
  for (size_t i = 0; i < raw.value().size(); ++i) {
    const auto& numbers = raw.value()[i];
    if (numbers.size() < 2) {
      log.logf("跳过第 {} 个点，因为数据不足: {}", i, floatListText(numbers));
      continue;
    }
    route.push_back(RoutePoint{numbers[0], numbers[1], numbers.size() > 2 ? attributeFromNumber(numbers[2]) : 0});
  }
  log.logf("转换后的 RoutePoint 数量: {}", route.size());
  return route;
}

RouteList reverseRoute(const RouteList& route) { return RouteList(route.rbegin(), route.rend()); }

}  // namespace uvivi
