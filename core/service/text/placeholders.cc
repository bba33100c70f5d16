#include "core/service/text/placeholders.h"

#include <array>

namespace uvivi {
namespace {

constexpr std::array<std::string_view, 3> kNames = {"{vin}", "{id}", "{route}"};

}  // namespace

std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view rest = text.substr(open);
    if (rest.starts_with("{vin}")) {
      out.append(values.vin);
      i = open + 5;
    } else if (rest.starts_with("{id}")) {
      out.append(std::to_string(values.id));
      i = open + 4;
    } else if (rest.starts_with("{route}")) {
      out.append(values.route);
      i = open + 7;
    } else {
      out.push_back('{');
      i = open + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

bool hasPlaceholders(std::string_view text) {
  for (auto name : kNames) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view unknownPlaceholder(std::string_view text) {
  size_t i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    const auto close = text.find('}', i);
    if (close == std::string_view::npos) return {};
    const std::string_view candidate = text.substr(i, close - i + 1);
    bool known = false;
    for (auto name : kNames) known = known || candidate == name;
    if (!known) return candidate;
    i = close + 1;
  }
  return {};
}

}  // namespace uvivi
