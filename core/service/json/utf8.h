// Minimal UTF-8 decoding shared by the JSON writer and the body reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace uvivi {

// Also a valid rune in its own right, so callers tell a decoding error by the length 1, not by
// this value alone.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the rune at s[i]. Returns its length in bytes; an invalid or
// truncated sequence yields kReplacementChar with length 1.
inline size_t decodeRune(std::string_view s, size_t i, char32_t& rune) {
  // `i` must be below s.size(); only the bytes after the first are bounds-checked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of a continuation byte, or -1 when the byte is past the end or of
  // another kind, so truncated and malformed sequences take the same path.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // Set up front so that each early `return 1` below already reports an error.
  rune = kReplacementChar;
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 1;
    rune = (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 1;
    char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    // Rejects overlong forms and surrogates: ED A0 80 would decode to U+D800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 1;
    rune = r;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 1;
    char32_t r = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) |
                 char32_t(c3);
    // F4 90 80 80 would give 0x110000, past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 1;
    rune = r;
    return 4;
  }
  return 1;
}

// Encodes without checking, so surrogates and values above 0x10FFFF must be kept out by the
// caller. U+20AC becomes E2 82 AC.
inline void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace uvivi
