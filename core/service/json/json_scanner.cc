/*
 * Checks JSON text with a single cursor, pos_, and hands out the parts a caller asks for. Each
 * reading method starts at the cursor and on success leaves it just behind what it read; on a
 * syntax error it stays on the byte at fault, which syntax() names with its offset. Output
 * pointers may be null, which skipValue uses to check a value without storing it. Nesting is
 * tracked in a vector rather than by recursion, so deep input meets kMaxJsonDepth and not the end
 * of the call stack.
 */
#include "core/service/json/json_scanner.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/service/json/utf8.h"

namespace uvivi {
namespace {

std::string printable(char c) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative. A newline is
  // shown as \x0a.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return fmt::format("\\x{:02x}", u);
  return std::string(1, c);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonScanner::skipSpace() {
  while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

Error JsonScanner::syntax(std::string_view what) const {
  // The end of the text is reported here, so callers may use this for a wrong byte and for a
  // missing one alike.
  if (atEnd()) return Error("unexpected EOF");
  return Error(fmt::format("invalid character '{}' {} (offset {})", printable(s_[pos_]), what, pos_));
}

// Judges by the first character alone and calls anything else a number, so it tells something only
// at the start of a valid value.
const char* JsonScanner::kindOf(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Status JsonScanner::literal(std::string_view word) {
  // Compared byte by byte so that the error names the first wrong one: "trve" fails at its third
  // letter. What follows the word is left to the caller.
  for (size_t k = 0; k < word.size(); ++k) {
    if (atEnd()) return Error("unexpected EOF");
    if (s_[pos_] != word[k]) return syntax("in literal");
    ++pos_;
  }
  return {};
}

Status JsonScanner::number(std::string_view* out) {
  const size_t start = pos_;
  auto digit = [&] { return !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (!atEnd() && s_[pos_] == '-') ++pos_;
  if (!digit()) return syntax("in numeric literal");
  // A leading zero ends the integer part: of "012" only "0" is taken, and the caller then finds
  // "1" where a separator or the end should be.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (!atEnd() && s_[pos_] == '.') {
    ++pos_;
    if (!digit()) return syntax("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return syntax("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  if (out) *out = s_.substr(start, pos_ - start);
  return {};
}

int JsonScanner::hex4(size_t at) const {
  // Too few characters and a character that is not a hex digit both give -1; "00e9" gives 233.
  if (at + 4 > s_.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s_[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

Status JsonScanner::string(std::string* out) {
  // The caller must already stand on the opening quote; it is skipped unchecked.
  ++pos_;  // '"'
  while (true) {
    // Plain ASCII runs are the common case: copy them at once.
    const size_t run = pos_;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++pos_;
    }
    if (out) out->append(s_.data() + run, pos_ - run);
    if (atEnd()) return Error("unexpected EOF");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return syntax("in string literal");
    if (c == '\\') {
      if (auto err = escape(out); !err.ok()) return err;
      continue;
    }
    char32_t r;
    const size_t n = decodeRune(s_, pos_, r);
    if (out) {
      // A real U+FFFD takes three bytes in UTF-8, so this value with a length of 1 marks a byte
      // that did not decode. It is written as the replacement character, while valid sequences are
      // copied unchanged.
      if (r == kReplacementChar && n == 1) {
        appendRune(*out, kReplacementChar);
      } else {
        out->append(s_.data() + pos_, n);
      }
    }
    pos_ += n;
  }
}

Status JsonScanner::escape(std::string* out) {
  ++pos_;  // '\'
  if (atEnd()) return Error("unexpected EOF");
  char plain = 0;
  switch (s_[pos_]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return syntax("in string escape code");
  }
  if (plain) {
    if (out) out->push_back(plain);
    ++pos_;
    return {};
  }
  const int code = hex4(pos_ + 1);
  if (code < 0) {
    // Point at the first bad hex digit.
    size_t k = pos_ + 1;
    while (k < s_.size() && k < pos_ + 5 && hexValue(s_[k]) >= 0) ++k;
    pos_ = k;
    return syntax("in \\u hexadecimal character escape");
  }
  pos_ += 5;
  char32_t r = static_cast<char32_t>(code);
  if (r >= 0xD800 && r < 0xE000) {
    r = kReplacementChar;
    if (code < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      const int low = hex4(pos_ + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((static_cast<char32_t>(code) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        pos_ += 6;
      }
    }
  }
  if (out) appendRune(*out, r);
  return {};
}

Status JsonScanner::objectKey(std::string* out) {
  skipSpace();
  if (atEnd()) return Error("unexpected EOF");
  if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
  // The key is appended to `out`, so a caller that reuses a string must clear it first.
  if (auto err = string(out); !err.ok()) return err;
  skipSpace();
  if (atEnd()) return Error("unexpected EOF");
  if (s_[pos_] != ':') return syntax("after object key");
  ++pos_;
  return {};
}

Status JsonScanner::skipValue() {
  std::vector<char> open;  // '{' or '['
  while (true) {
    skipSpace();
    if (atEnd()) return Error("unexpected EOF");
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // Tested before looking inside, so even an empty container is refused at the limit.
      if (open.size() >= kMaxJsonDepth) return Error("exceeded max depth");
      ++pos_;
      skipSpace();
      if (!atEnd() && s_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;  // an empty container is a complete value
      } else {
        open.push_back(c);
        if (c == '{') {
          if (auto err = objectKey(nullptr); !err.ok()) return err;
        }
        // Next comes a value in either case: objectKey has already read the first key and its
        // colon.
        continue;
      }
    } else {
      Status err;
      if (c == '"') err = string(nullptr);
      else if (c == 't') err = literal("true");
      else if (c == 'f') err = literal("false");
      else if (c == 'n') err = literal("null");
      else if (c == '-' || (c >= '0' && c <= '9')) err = number(nullptr);
      else err = syntax("looking for beginning of value");
      if (!err.ok()) return err;
    }
    // After a complete value: close containers or go on to the next member.
    while (true) {
      // The value asked for is complete; whatever follows it is not looked at.
      if (open.empty()) return {};
      skipSpace();
      if (atEnd()) return Error("unexpected EOF");
      const char d = s_[pos_];
      const char top = open.back();
      if (d == ',') {
        ++pos_;
        if (top == '{') {
          if (auto err = objectKey(nullptr); !err.ok()) return err;
        }
        // The next turn needs a value, so "[1,]" fails on the bracket; in an object, objectKey has
        // already refused a trailing comma.
        break;
      }
      if ((top == '{' && d == '}') || (top == '[' && d == ']')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      return syntax(top == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

// Expects text that number() has accepted, since strtod alone would also take forms such as "inf"
// or hexadecimal.
Result<double> jsonNumberValue(std::string_view text) {
  // Number texts are short; strtod needs a terminated copy.
  char small[64];
  std::string large;
  const char* z;
  // Strictly less, to leave room for the terminator: up to 63 characters fit the buffer.
  if (text.size() < sizeof small) {
    text.copy(small, text.size());
    small[text.size()] = '\0';
    z = small;
  } else {
    large.assign(text);
    z = large.c_str();
  }
  const double v = std::strtod(z, nullptr);
  // Only overflow is an error, as with 1e400; a number too small for a double passes as zero or a
  // tiny value.
  if (std::isinf(v)) return Error(fmt::format("number {} is out of the range of a double", text));
  return v;
}

}  // namespace uvivi
