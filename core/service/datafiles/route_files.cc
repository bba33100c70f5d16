#include "core/service/datafiles/route_files.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/service/json/json_reader.h"
#include "core/service/json/json_scanner.h"
#include "core/service/text/value_text.h"
#include "core/service/datafiles/files.h"
#include "core/service/datafiles/route_formats.h"

namespace uvivi {
namespace {

// A point of fewer than two numbers, kept to be logged after the count.
struct SkippedPoint {
  size_t index = 0;
  std::vector<double> numbers;
};

// Reads the route document straight into points, without building a
// document tree first, so that memory grows with the points, not with the
// text's structure.
class RouteReader {
 public:
  explicit RouteReader(std::string_view text) : text_(text), scan_(text) {}

  Status read() {
    scan_.skipSpace();
    if (scan_.atEnd()) return Error("unexpected EOF");
    const char c = scan_.peek();
    if (c == 'n') {
      if (auto err = scan_.literal("null"); !err.ok()) return err;
    } else if (c == '[') {
      if (auto err = readPoints(); !err.ok()) return err;
    } else {
      return typeError(fmt::format("json: cannot unmarshal {} into a route", JsonScanner::kindOf(c)));
    }
    scan_.skipSpace();
    if (!scan_.atEnd()) return scan_.syntax("after top-level value");
    return {};
  }

  size_t pointCount() const { return count_; }
  const std::vector<SkippedPoint>& skipped() const { return skipped_; }
  RouteList& route() { return route_; }

 private:
  // A shape error counts only in a document that is valid JSON: a syntax
  // error anywhere in the text is reported first.
  Status typeError(std::string message) const {
    JsonScanner whole(text_);
    if (auto err = whole.skipValue(); !err.ok()) return err;
    whole.skipSpace();
    if (!whole.atEnd()) return whole.syntax("after top-level value");
    return Error(std::move(message));
  }

  enum class ListStep { kMember, kEnd };

  // After a list's '[' (`first`) or after one of its members: whether a
  // member follows or the list ends here.
  Status nextInList(bool first, ListStep& step) {
    scan_.skipSpace();
    if (scan_.atEnd()) return Error("unexpected EOF");
    step = ListStep::kMember;
    if (scan_.peek() == ']') {
      scan_.advance();
      step = ListStep::kEnd;
      return {};
    }
    if (first) return {};
    if (scan_.peek() != ',') return scan_.syntax("after array element");
    scan_.advance();
    return {};
  }

  Status readPoints() {
    scan_.advance();  // '['
    // Room for every point at once: a point of two numbers opens a list and
    // takes at least five bytes ("[0,0]"). Pages of the room that no point
    // fills are never touched, so the room costs no memory beyond the points.
    const size_t lists = static_cast<size_t>(std::count(text_.begin(), text_.end(), '['));
    route_.reserve(std::min(lists, text_.size() / 5));
    ListStep step;
    for (bool first = true;; first = false) {
      if (auto err = nextInList(first, step); !err.ok()) return err;
      if (step == ListStep::kEnd) return {};
      if (auto err = readPoint(); !err.ok()) return err;
    }
  }

  Status readPoint() {
    scan_.skipSpace();
    if (scan_.atEnd()) return Error("unexpected EOF");
    const size_t index = count_++;
    const char c = scan_.peek();
    if (c == 'n') {
      skipped_.push_back(SkippedPoint{index, {}});
      return scan_.literal("null");
    }
    if (c != '[') {
      if (auto err = scan_.skipValue(); !err.ok()) return err;
      return typeError(fmt::format("json: cannot unmarshal {} into a route point", JsonScanner::kindOf(c)));
    }
    scan_.advance();
    double numbers[3] = {0, 0, 0};
    size_t n = 0;
    ListStep step;
    for (bool first = true;; first = false) {
      if (auto err = nextInList(first, step); !err.ok()) return err;
      if (step == ListStep::kEnd) break;
      auto number = readNumber();
      if (!number.ok()) return number.error();
      if (n < 3) numbers[n] = number.value();  // numbers after the third are ignored
      ++n;
    }
    if (n < 2) {
      skipped_.push_back(SkippedPoint{index, std::vector<double>(numbers, numbers + n)});
    } else {
      route_.push_back(RoutePoint{numbers[0], numbers[1], n > 2 ? attributeFromNumber(numbers[2]) : 0});
    }
    return {};
  }

  // A member of a point: a number, or null for 0.
  Result<double> readNumber() {
    scan_.skipSpace();
    if (scan_.atEnd()) return Error("unexpected EOF");
    const char c = scan_.peek();
    if (c == 'n') {
      if (auto err = scan_.literal("null"); !err.ok()) return *err;
      return 0.0;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      if (auto err = scan_.skipValue(); !err.ok()) return *err;
      auto err = typeError(fmt::format("json: cannot unmarshal {} into a route point number", JsonScanner::kindOf(c)));
      return *err;
    }
    std::string_view text;
    if (auto err = scan_.number(&text); !err.ok()) return *err;
    return jsonNumberValue(text);
  }

  std::string_view text_;
  JsonScanner scan_;
  size_t count_ = 0;
  RouteList route_;
  std::vector<SkippedPoint> skipped_;
};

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
  return parseRoute(content.value(), log, path.value());
}

namespace {

// A route of another format, with the lines a list of points has; its
// errors name the file (`source`) when there is one.
Result<RouteList> loggedRoute(Result<RouteList> route, std::string_view format, std::string_view source, Logger& log) {
  if (!route.ok()) {
    return Error(fmt::format("无法解析 {} 数据{}{}: {}", format, source.empty() ? "" : " ", source, route.error().message()));
  }
  log.logf("成功解析 {} 路线数据，包含 {} 个点", format, route.value().size());
  log.logf("转换后的 RoutePoint 数量: {}", route.value().size());
  return route;
}

bool startsWithObject(std::string_view content) {
  const size_t first = content.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && content[first] == '{';
}

}  // namespace

Result<RouteList> parseRoute(std::string_view content, Logger& log, std::string_view source) {
  if (looksLikeXml(content)) return loggedRoute(routeOfGpx(content), "GPX", source, log);
  if (startsWithObject(content)) {
    // Only an object with a GeoJSON "type" is GeoJSON; any other text fails
    // below as a list of points would.
    auto doc = parseJson(content);
    if (doc.ok() && isGeoJson(doc.value())) return loggedRoute(routeOfGeoJson(doc.value()), "GeoJSON", source, log);
  }
  RouteReader reader(content);
  if (auto err = reader.read(); !err.ok()) return Error(fmt::format("无法解析 JSON 数据: {}", err->message()));
  log.logf("成功解析 JSON 路线数据，包含 {} 个点", reader.pointCount());
  for (const auto& skip : reader.skipped()) {
    log.logf("跳过第 {} 个点，因为数据不足: {}", skip.index, floatListText(skip.numbers));
  }
  RouteList route = std::move(reader.route());
  log.logf("转换后的 RoutePoint 数量: {}", route.size());
  return route;
}

RouteList reverseRoute(const RouteList& route) { return RouteList(route.rbegin(), route.rend()); }

}  // namespace uvivi
