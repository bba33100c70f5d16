// The natural text form of values in log lines and error messages:
// durations such as 1h2m3.5s or 300ms, doubles in shortest form (exponent
// below 1e-4 and from 1e6 on: 2e+06), lists as [a b], JSON values with
// objects as map[k:v ...] in key order, null as <nil>, texts raw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace uvivi {

std::string durationText(int64_t nanoseconds);
std::string floatText(double value);
// The "%.2f" text: the exact binary value rounded to two decimals.
std::string twoDecimalsText(double value);
std::string floatListText(const std::vector<double>& values);
std::string valueText(const nlohmann::json& value);

}  // namespace uvivi
