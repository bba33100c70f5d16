// Texts with the placeholders {vin}, {id} and {route}, as the broker settings
// give topics, client ids and the Last Will: each is replaced by a truck's
// own value, every other character is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace uvivi {

struct PlaceholderValues {
  std::string_view vin;
  int64_t id = 0;
  std::string_view route;
};

std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values);

// The first "{name}" of `text` (a name of letters and underscores) that is
// not one of the placeholders, or empty: "{vim}" is a typing error, not a
// topic. Other braces (a JSON payload) are text.
std::string_view unknownPlaceholder(std::string_view text);

}  // namespace uvivi
