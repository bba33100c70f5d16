// JSON text as this service writes it: compact, object keys in UTF-8 byte
// order, "<" ">" "&" U+2028 U+2029 escaped, other non-ASCII as UTF-8, invalid
// UTF-8 as \ufffd per bad byte, doubles in shortest round-trip form (plain in
// [1e-6, 1e21), with an exponent outside), integers in decimal. A non-finite
// double cannot be written: the write fails.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"

namespace uvivi {

// Appends `text` as a JSON string (with its quotes).
void appendJsonString(std::string& out, std::string_view text);

// Appends a double; returns false (and appends nothing) when it is not finite.
bool appendJsonNumber(std::string& out, double value);

void appendJsonInteger(std::string& out, int64_t value);

// Appends any JSON value. Fails on a non-finite double anywhere in it; `out`
// then holds a partial text.
Status appendJson(std::string& out, const nlohmann::json& value);

// Writes a whole value as JSON text.
Result<std::string> writeJson(const nlohmann::json& value);

// The error text of a non-finite double, as the writer reports it.
std::string unsupportedValueMessage(double value);

}  // namespace uvivi
