#include "core/service/datafiles/route_formats.h"

#include <expat.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace uvivi {
namespace {

// One [longitude, latitude(, elevation)] position.
Result<RoutePoint> positionOf(const nlohmann::json& position, const std::string& where) {
  if (!position.is_array() || position.size() < 2 || !position[0].is_number() || !position[1].is_number()) {
    return Error(fmt::format("{} 必须是 [经度, 纬度] 或 [经度, 纬度, 高程]", where));
  }
  return RoutePoint{position[0].get<double>(), position[1].get<double>(), 0};
}

Status appendLine(const nlohmann::json& line, const std::string& where, RouteList& into) {
  if (!line.is_array()) return Error(fmt::format("{} 必须是坐标的列表", where));
  for (size_t i = 0; i < line.size(); ++i) {
    auto point = positionOf(line[i], fmt::format("{}[{}]", where, i));
    if (!point.ok()) return point.error();
    into.push_back(point.value());
  }
  return {};
}

// A geometry's points; `lines` is false for a geometry that holds no line.
Status appendGeometry(const nlohmann::json& geometry, const std::string& where, RouteList& into, bool& lines) {
  lines = false;
  if (geometry.is_null()) return {};
  if (!geometry.is_object() || !geometry.contains("type") || !geometry["type"].is_string()) {
    return Error(fmt::format("{} 必须是带 \"type\" 的几何对象", where));
  }
  const std::string& type = geometry["type"].get_ref<const std::string&>();
  if (type != "LineString" && type != "MultiLineString") return {};
  lines = true;
  auto coordinates = geometry.find("coordinates");
  if (coordinates == geometry.end()) return Error(fmt::format("{}.coordinates 是必填字段", where));
  const std::string at = where + ".coordinates";
  if (type == "LineString") return appendLine(*coordinates, at, into);
  if (!coordinates->is_array()) return Error(fmt::format("{} 必须是线的列表", at));
  for (size_t i = 0; i < coordinates->size(); ++i) {
    if (auto err = appendLine((*coordinates)[i], fmt::format("{}[{}]", at, i), into); !err.ok()) return err;
  }
  return {};
}

Status appendFeature(const nlohmann::json& feature, const std::string& where, RouteList& into, bool& lines) {
  if (!feature.is_object() || feature.value("type", nlohmann::json()) != "Feature") {
    return Error(fmt::format("{} 必须是 Feature", where));
  }
  auto geometry = feature.find("geometry");
  if (geometry == feature.end()) return Error(fmt::format("{}.geometry 是必填字段", where));
  return appendGeometry(*geometry, where + ".geometry", into, lines);
}

}  // namespace

bool isGeoJson(const nlohmann::json& doc) {
  return doc.is_object() && doc.contains("type") && doc["type"].is_string();
}

Result<RouteList> routeOfGeoJson(const nlohmann::json& doc) {
  RouteList route;
  bool lines = false;
  const std::string& type = doc["type"].get_ref<const std::string&>();
  if (type == "FeatureCollection") {
    auto features = doc.find("features");
    if (features == doc.end() || !features->is_array()) return Error("features 必须是 Feature 的列表");
    for (size_t i = 0; i < features->size(); ++i) {
      bool featureLines = false;
      if (auto err = appendFeature((*features)[i], fmt::format("features[{}]", i), route, featureLines); !err.ok()) {
        return err.error();
      }
      lines = lines || featureLines;
    }
  } else if (type == "Feature") {
    if (auto err = appendFeature(doc, "Feature", route, lines); !err.ok()) return err.error();
  } else {
    if (auto err = appendGeometry(doc, type, route, lines); !err.ok()) return err.error();
  }
  if (!lines) return Error(fmt::format("{} 中没有 LineString 或 MultiLineString", type));
  return route;
}

bool looksLikeXml(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '<';
}

namespace {

// What the parser's handlers collect. Expat calls them from the parse, on
// the caller's thread.
struct GpxReader {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool rootSeen = false;
  RouteList track;
  RouteList routePoints;
  std::string error;  // the first fault, with its place

  void fail(std::string reason) {
    if (!error.empty()) return;
    error = fmt::format("第 {} 行第 {} 列: {}", XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1,
                        reason);
    XML_StopParser(parser, XML_FALSE);
  }
};

// An element's name without its namespace prefix.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool coordinateOf(const XML_Char* text, double low, double high, double& out) {
  std::string_view v(text);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && out >= low && out <= high;
}

void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& reader = *static_cast<GpxReader*>(data);
  const std::string_view local = localName(name);
  if (reader.depth++ == 0) {
    reader.rootSeen = true;
    if (local != "gpx") reader.fail("根元素必须是 gpx");
    return;
  }
  if (local != "trkpt" && local != "rtept") return;
  double lat = 0;
  double lon = 0;
  bool hasLat = false;
  bool hasLon = false;
  for (size_t i = 0; attributes[i] && attributes[i + 1]; i += 2) {
    const std::string_view key(attributes[i]);
    if (key == "lat") hasLat = coordinateOf(attributes[i + 1], -90, 90, lat);
    if (key == "lon") hasLon = coordinateOf(attributes[i + 1], -180, 180, lon);
  }
  if (!hasLat || !hasLon) {
    reader.fail(fmt::format("{} 缺少有效的 lat (-90 到 90) 或 lon (-180 到 180)", local));
    return;
  }
  (local == "trkpt" ? reader.track : reader.routePoints).push_back(RoutePoint{lon, lat, 0});
}

void XMLCALL endElement(void* data, const XML_Char*) { --static_cast<GpxReader*>(data)->depth; }

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

Result<RouteList> routeOfGpx(std::string_view text) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return Error("无法创建 XML 解析器");
  GpxReader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), startElement, endElement);
  // Fed in pieces: expat takes an int length.
  constexpr size_t kPiece = 1 << 20;
  for (size_t at = 0;; at += kPiece) {
    const size_t n = std::min(kPiece, text.size() - std::min(at, text.size()));
    const bool last = at + n >= text.size();
    if (XML_Parse(parser.get(), text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!reader.error.empty()) return Error(reader.error);
      return Error(fmt::format("第 {} 行第 {} 列: {}", XML_GetCurrentLineNumber(parser.get()),
                               XML_GetCurrentColumnNumber(parser.get()) + 1,
                               XML_ErrorString(XML_GetErrorCode(parser.get()))));
    }
    if (last) break;
  }
  if (!reader.error.empty()) return Error(reader.error);
  if (!reader.track.empty()) return std::move(reader.track);
  if (!reader.routePoints.empty()) return std::move(reader.routePoints);
  return Error("GPX 中没有轨迹点或路线点");
}

}  // namespace uvivi
