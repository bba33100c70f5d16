/*
 * Turns a nlohmann value into JSON text by appending to a string the caller owns. writeJson starts
 * with an empty string and hands it to appendJson, which picks a writer by the value's type and
 * calls itself for array items and object members. Keys and strings share one escaping routine,
 * and doubles get their digits from std::to_chars before being laid out as plain or exponent text.
 * The first failure is passed straight up through the recursion. No state is kept between calls.
 */
#include "core/service/json/json_text.h"

#include <charconv>
#include <cmath>

#include "core/service/json/utf8.h"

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

// Bytes from 0x80 up answer false although many are copied unchanged later: they must first go
// through decodeRune.
bool needsNoEscape(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Writes the scientific text of a double (shortest digits) as a plain
// decimal: the digits, padded with zeros where the exponent asks for them.
void appendPlainDecimal(std::string& out, std::string_view scientific) {
  const size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  const std::string_view exponentText = scientific.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over; otherwise "+02" would
  // leave the exponent at 0.
  std::from_chars(exponentText.data() + (exponentText[0] == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  if (mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int count = static_cast<int>(digits.size());
  // The value is d.ddd times ten to the exponent, so -exponent - 1 zeros follow the point: 1.5e-03
  // gives "0." + "00" + "15".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent >= count - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (count - 1)), '0');
  } else {
    // The point falls inside the digits, after exponent + 1 of them: 1.234e+02 has digits 1234 and
    // gives 123.4.
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent + 1));
  }
}

}  // namespace

// Copies each run of plain ASCII in one append, then handles the single byte or rune that stopped
// the run.
void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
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
    // Length 1 marks an invalid byte. A genuine U+FFFD in the text decodes with length 3 and is
    // copied as it stands.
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

bool appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  // The shortest digits that read back to the same double, as d.ddde±x.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const double magnitude = std::fabs(value);
  // Zero is excluded because it is below 1e-6 and would come out as 0e+0; the plain branch writes
  // 0, or -0 for negative zero.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(text.substr(0, text.find('e') + 1));
    // Exponents are written without leading zeros: 1e-7, not 1e-07.
    std::string_view exponent = text.substr(text.find('e') + 1);
    out.push_back(exponent[0]);
    exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
    out.append(exponent);
    return true;
  }
  appendPlainDecimal(out, text);
  return true;
}

void appendJsonInteger(std::string& out, int64_t value) {
  // The longest int64_t text, the minimum value, takes 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

std::string unsupportedValueMessage(double value) {
  // NaN is tested first: it compares false with everything, so the line below would report it as
  // -Inf.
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
      // Kept apart from the signed case, since values above the int64_t maximum would turn
      // negative there.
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
        if (auto err = appendJson(out, item); !err.ok()) return err;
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
        if (auto err = appendJson(out, item); !err.ok()) return err;
      }
      out.push_back('}');
      return {};
    }
    case Type::binary:
      // JSON has no form for raw bytes, so the write fails instead of inventing one.
      return Error("json: unsupported type: binary");
  }
  return Error("json: unsupported type");
}

Result<std::string> writeJson(const nlohmann::json& value) {
  std::string out;
  // On failure the partial text goes away with `out`; the caller sees only the error.
  if (auto err = appendJson(out, value); !err.ok()) return *err;
  return out;
}

}  // namespace uvivi
