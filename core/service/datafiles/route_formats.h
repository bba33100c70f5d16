// The route formats beside the list of points: GeoJSON and GPX, told apart
// by their content. Each gives the route's points in order, every point's
// attribute 0 (an elevation is ignored).
//
// Pure; callable from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"
#include "core/service/datafiles/route.h"

namespace uvivi {

// Whether `doc` is a GeoJSON document: an object with a text "type".
bool isGeoJson(const nlohmann::json& doc);

// A LineString, a MultiLineString (its lines joined in order), or a Feature
// or FeatureCollection of those (lines joined in order; features of other
// geometries are skipped). Coordinates are [longitude, latitude(,
// elevation)]. Errors name the member at fault ("features[2].geometry: ...").
Result<RouteList> routeOfGeoJson(const nlohmann::json& doc);

// Whether `text` looks like XML (its first character, after white space and
// a byte-order mark, is '<').
bool looksLikeXml(std::string_view text);

// A GPX 1.0 or 1.1 document: the points of every track segment
// (trk/trkseg/trkpt) joined in order, else of every route (rte/rtept).
// Errors: "第 <line> 行第 <column> 列: <the parser's reason>" for XML that is not
// well formed and for a point without a valid lat or lon; "根元素必须是 gpx"; "GPX
// 中没有轨迹点或路线点".
Result<RouteList> routeOfGpx(std::string_view text);

}  // namespace uvivi
