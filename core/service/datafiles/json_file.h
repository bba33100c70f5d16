// Reading a whole data file as one JSON document: numbers as doubles, nesting
// up to 10000 levels, no text after the value, no non-finite number.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"

namespace uvivi {

Result<nlohmann::json> parseDataJson(const std::string& text);

}  // namespace uvivi
