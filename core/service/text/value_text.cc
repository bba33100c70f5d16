/*
 * Renders durations, doubles and JSON values as text for people to read. Durations are built
 * backwards from the end of a fixed buffer, smallest unit first, so no length has to be known
 * beforehand. JSON values are walked recursively into one output string, and their floating-point
 * numbers take the same form as single doubles and lists of doubles.
 */
#include "core/service/text/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace uvivi {
namespace {

// Writes the fraction of v / 10^prec into the tail of buf (ending at w),
// without trailing zeros and without the point when the fraction is zero.
// Returns the new start and leaves the integer part in v.
size_t writeFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Once a nonzero digit has been seen, later zeros are kept. With v = 3050000000 and prec 9,
    // seven zeros are dropped, ".05" is written and v is left at 3.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t writeInteger(char* buf, size_t w, uint64_t v) {
  // Zero needs its own branch, as the loop would write no digit; "1h0m0s" depends on it.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Appends to out, so nested values need no strings of their own. {"a":[1,null],"b":"x"} gives
// map[a:[1 <nil>] b:x]. Strings are neither quoted nor escaped, so the result cannot be parsed
// back.
void appendValueText(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "<nil>";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Type::number_float:
      out += floatText(value.get<double>());
      return;
    case Type::string:
      out += value.get_ref<const std::string&>();
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(' ');
        first = false;
        appendValueText(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        appendValueText(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::binary:
      out += "[]";
      return;
  }
}

}  // namespace

std::string durationText(int64_t nanoseconds) {
  char buf[40];
  size_t w = sizeof buf;
  const bool negative = nanoseconds < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two bytes go in reverse order because the buffer fills from right to left.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = writeFraction(buf, w, u, prec);
    w = writeInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    w = writeFraction(buf, w, u, 9);
    // For 3723500000000 ns the fraction leaves 3723 seconds: 3 gives "3.5s", then 62 minutes give
    // "2m" and 1 hour gives "1h", so "1h2m3.5s". Hours are not split into days.
    w = writeInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = writeInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = writeInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string floatText(double value) {
  // Non-finite values must leave here: their to_chars text has no exponent for the scan below to
  // find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // The shortest digits decide: exponent form below 1e-4 and from 1e6 on.
  const char* e = buf;
  while (e < r.ptr && *e != 'e') ++e;
  int exponent = 0;
  const char* d = e + 1;
  const bool negativeExponent = d < r.ptr && *d == '-';
  // from_chars does not accept a plus sign, so the sign is skipped by hand and applied afterwards.
  if (d < r.ptr && (*d == '-' || *d == '+')) ++d;
  std::from_chars(d, r.ptr, exponent);
  if (negativeExponent) exponent = -exponent;
  // 2000000 has exponent 6 and stays "2e+06"; 123456.5 has exponent 5 and is written again in
  // fixed form.
  if (value != 0 && (exponent < -4 || exponent >= 6)) return std::string(buf, r.ptr);
  r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string twoDecimalsText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // A decimal tie may not be one in binary: 2.675 is stored slightly below and gives "2.67".
  return fmt::format("{:.2f}", value);
}

std::string floatListText(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += floatText(values[i]);
  }
  out.push_back(']');
  return out;
}

std::string valueText(const nlohmann::json& value) {
  std::string out;
  appendValueText(out, value);
  return out;
}

}  // namespace uvivi
