/*
 * Fills a truck's values into a text, and finds the first name in braces that the filling would
 * leave as it stands.
 */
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
    // Values go straight to the output and are not scanned again, so braces inside them stay
    // literal.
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
      // Only the brace is consumed: "{{vin}" keeps one brace and still fills in the VIN.
      out.push_back('{');
      i = open + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string_view unknownPlaceholder(std::string_view text) {
  const auto isNameChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  size_t i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    size_t end = i + 1;
    while (end < text.size() && isNameChar(text[end])) ++end;
    // Only a non-empty name closed at once counts, so JSON such as {"a":1} passes, while {VIN} is
    // reported because case matters.
    if (end > i + 1 && end < text.size() && text[end] == '}') {
      const std::string_view candidate = text.substr(i, end - i + 1);
      bool known = false;
      for (auto name : kNames) known = known || candidate == name;
      if (!known) return candidate;
    }
    // `end` is past this brace but may be on another, so "{a{foo}" still yields {foo}.
    i = end;
  }
  return {};
}

}  // namespace uvivi
