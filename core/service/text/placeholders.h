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

// True when `text` holds one of the placeholders.
bool hasPlaceholders(std::string_view text);

// The first "{...}" of `text` that is not one of the placeholders, or empty:
// "{vim}" is a typing error, not a topic.
std::string_view unknownPlaceholder(std::string_view text);

}  // namespace uvivi
