/*
 * Writes JSON values as compact text, appending to a string that the caller supplies. A recursive
 * walk over the value emits the punctuation and hands strings and numbers to the helpers, which
 * can also be used alone. Values that JSON cannot express, such as NaN, end the walk with an
 * error, and the text appended up to then stays in the string. The wrapper that returns a new
 * string discards such partial text.
 */
#include "core/service/common/json_text.h"

#include <charconv>
#include <cmath>

#include "core/service/common/utf8.h"

namespace uvivi {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

bool needsNoEscape(unsigned char c) {
  // The characters <, > and & are legal in JSON, but escaping them keeps the text from being taken
  // for markup inside HTML.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Plain stretches are copied in one append; the run is empty when the next byte needs
    // treatment.
    size_t run = i;
    while (run < text.size() && needsNoEscape(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c); break;  // controls and < > &
      }
      ++i;
      continue;
    }
    char32_t rune;
    const size_t len = decodeRune(text, i, rune);
    // A length of one marks an invalid byte, which is written as an escape; a genuine U+FFFD is
    // three bytes long and is copied below.
    if (rune == kReplacementChar && len == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(rune));
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

// Returns false and leaves `out` untouched for NaN and the infinities. Otherwise writes the
// shortest digits that read back as the same double.
bool appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  const double magnitude = std::fabs(value);
  std::to_chars_result r;
  // Zero is kept out of the scientific form. The fixed form covers magnitudes from 1e-6 up to but
  // not including 1e21, so its output stays well within the buffer.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    auto n = r.ptr - buf;
    // Exponents are written without a leading zero: 1e-7, not 1e-07.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // For "1e-07", n is 5: the 7 moves over the 0 and the end moves back by one, giving "1e-7".
      // Positive exponents start at 21 here and have no leading zero.
      buf[n - 2] = buf[n - 1];
      r.ptr = buf + n - 1;
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
  return true;
}

void appendJsonInteger(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Meant for values that appendJsonNumber() refused; a finite one would be reported as an infinity.
std::string unsupportedValueMessage(double value) {
  if (std::isnan(value)) return "json: unsupported value: NaN";
  return value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

Status appendJson(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      appendJsonInteger(out, value.get<int64_t>());
      return {};
    case Type::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum would not survive
      // that conversion.
      out += std::to_string(value.get<uint64_t>());
      return {};
    case Type::number_float: {
      const double d = value.get<double>();
      if (!appendJsonNumber(out, d)) return Error(unsupportedValueMessage(d));
      return {};
    }
    case Type::string:
      appendJsonString(out, value.get_ref<const std::string&>());
      return {};
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        // Each level of nesting uses one level of call stack. An error leaves the brackets opened
        // so far unclosed in `out`.
        if (auto err = appendJson(out, item)) return err;
      }
      out.push_back(']');
      return {};
    }
    case Type::object: {
      // The object map keeps its keys in byte order already.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, key);
        out.push_back(':');
        if (auto err = appendJson(out, item)) return err;
      }
      out.push_back('}');
      return {};
    }
    case Type::binary:
      return Error("json: unsupported type: binary");
  }
  return Error("json: unsupported type");
}

Result<std::string> writeJson(const nlohmann::json& value) {
  std::string out;
  if (auto err = appendJson(out, value)) return *err;
  return out;
}

}  // namespace uvivi
