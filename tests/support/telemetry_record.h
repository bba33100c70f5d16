// What a subscriber accepts as a telemetry record: a JSON array of the 27
// values in the order of their keys, each of its own JSON type.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/service/json/json_reader.h"

namespace uvivi::testing {

enum class ValueType { kInteger, kNumber, kText };

// By position: alarm_level, charging_state, coal_pickup_order, ... waybill.
inline constexpr std::array<ValueType, 27> telemetryValueTypes = {
    ValueType::kInteger, ValueType::kInteger, ValueType::kText,    ValueType::kNumber,  ValueType::kText,
    ValueType::kText,    ValueType::kText,    ValueType::kInteger, ValueType::kInteger, ValueType::kNumber,
    ValueType::kNumber,  ValueType::kNumber,  ValueType::kInteger, ValueType::kNumber,  ValueType::kInteger,
    ValueType::kText,    ValueType::kText,    ValueType::kInteger, ValueType::kNumber,  ValueType::kInteger,
    ValueType::kNumber,  ValueType::kNumber,  ValueType::kText,    ValueType::kInteger, ValueType::kText,
    ValueType::kText,    ValueType::kText};

inline constexpr size_t kDataTimeField = 4;
inline constexpr size_t kLatitudeField = 10;
inline constexpr size_t kLongitudeField = 11;
inline constexpr size_t kSpeedField = 18;
inline constexpr size_t kVehicleIdField = 22;

// The record, or none when the payload is not one.
inline std::optional<nlohmann::json> telemetryRecord(std::string_view payload) {
  auto parsed = parseJson(payload);
  if (!parsed.ok()) return std::nullopt;
  const nlohmann::json& r = parsed.value();
  if (!r.is_array() || r.size() != telemetryValueTypes.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i) {
    const nlohmann::json& v = r[i];
    const bool fits = telemetryValueTypes[i] == ValueType::kText
                          ? v.is_string()
                          : v.is_number() && (telemetryValueTypes[i] == ValueType::kNumber ||
                                              v.get<double>() == static_cast<double>(v.get<int64_t>()));
    if (!fits) return std::nullopt;
  }
  return parsed.value();
}

}  // namespace uvivi::testing
