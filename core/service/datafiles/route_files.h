// Route files: one JSON array of points, each [longitude, latitude] or
// [longitude, latitude, attribute]; or, by content, a GeoJSON line or a GPX
// track or route (route_formats.h). Loading logs what it read; the result is
// shared read-only by every truck of the route in a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/logging/logger.h"
#include "core/service/common/result.h"
#include "core/service/datafiles/route.h"

namespace uvivi {

// Loads a route file. Logs "加载路线文件: <path>", "成功解析 JSON 路线数据，包含 <n> 个点",
// a skip line per point of fewer than two numbers, and "转换后的 RoutePoint 数量: <n>".
// Errors (not logged): "无法获取文件绝对路径: <reason>", "无法读取文件 <path>: <reason>",
// "无法解析 JSON 数据: <reason>", "无法解析 GeoJSON 数据 <path>: <reason>", "无法解析 GPX
// 数据 <path>: <reason>". GeoJSON and GPX log "成功解析 GeoJSON 路线数据，包含 <n> 个点" (GPX alike)
// and the count line.
Result<RouteList> loadRouteFromFile(const std::string& filename, Logger& log);

// The steps of loadRouteFromFile after the file is read: parse, skip,
// convert. `source` names the file in the errors of GeoJSON and GPX.
Result<RouteList> parseRoute(std::string_view content, Logger& log, std::string_view source = "");

// A new list with the same points in reverse order.
RouteList reverseRoute(const RouteList& route);

// The third number of a point as an attribute: truncated toward zero; out of
// the signed 64-bit range it gives the smallest signed 64-bit integer.
int64_t attributeFromNumber(double value);

}  // namespace uvivi
