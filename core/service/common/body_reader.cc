/*
 * Reads a request body in one forward pass and stores its values straight into the variables that
 * the caller's field list points to. The object reader takes a key, looks up its field, and then
 * either converts the value or, for an unknown key, checks and skips it. The methods share one
 * cursor, and each leaves it after what it consumed or on the byte to blame. Bad syntax stops the
 * read at once, while a value of the wrong type is remembered and the scan goes on, so that a
 * later syntax error takes precedence.
 */
#include "core/service/common/body_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/service/common/utf8.h"

namespace uvivi {
namespace {

// The most containers skipValue() keeps open at once; opening one more is an error. Its stack
// takes one byte per level, so deep nesting costs little memory and no call stack.
constexpr int kMaxDepth = 10000;

// The key as compared ignoring case: ASCII upper-cased, and the two non-ASCII
// runes whose fold set holds an ASCII letter (KELVIN SIGN, LONG S) mapped to it.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    char32_t r;
    const size_t n = decodeRune(key, i, r);
    if (r >= 'a' && r <= 'z') r -= 'a' - 'A';
    // With these two mappings a key spelled U+017F followed by "peed" folds to "SPEED", as "speed"
    // does.
    if (r == 0x212A) r = 'K';
    if (r == 0x017F) r = 'S';
    appendRune(out, r);
    i += n;
  }
  return out;
}

class Reader {
 public:
  Reader(std::string_view text, std::span<const BodyField> fields) : s_(text), fields_(fields) {}

  // An empty or blank body gives "EOF", while one cut short gives "unexpected EOF". A top-level
  // null succeeds and leaves the fields untouched. Text after the first complete value is not
  // examined.
  Status read() {
    skipSpace();
    if (atEnd()) return Error("EOF");
    const char c = s_[pos_];
    if (c == 'n') return literal("null");
    if (c == '{') return readObject();
    // Any other value: check that it is valid JSON, then refuse its type.
    if (auto err = skipValue()) return err;
    // `c` was taken before skipValue() moved the cursor, so it still tells the kind of the refused
    // value.
    return Error(fmt::format("json: cannot unmarshal {} into a request record", kindOf(c)));
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Blames the byte under the cursor, so callers must stop on the offending byte before calling.
  // For {"a" 1} the result is: invalid character '1' after object key (offset 5).
  Error syntax(std::string_view what) const {
    if (atEnd()) return Error("unexpected EOF");
    return Error(fmt::format("invalid character '{}' {} (offset {})", printable(s_[pos_]), what, pos_));
  }
  static std::string printable(char c) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed. A newline is
    // shown as \x0a.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return fmt::format("\\x{:02x}", u);
    return std::string(1, c);
  }
  static const char* kindOf(char c) {
    switch (c) {
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      default: return "number";
    }
  }

  // The cursor must be on the word's first letter. substr() shortens at the end of the text, so a
  // cut "nul" fails the comparison and the loop reports the end; "nulx" is blamed on the x. What
  // follows the word is left to the caller.
  Status literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      // Report the first byte that differs.
      for (size_t k = 0; k < word.size(); ++k) {
        if (pos_ + k >= s_.size()) {
          pos_ = s_.size();
          return Error("unexpected EOF");
        }
        if (s_[pos_ + k] != word[k]) {
          pos_ += k;
          return syntax("in literal");
        }
      }
    }
    pos_ += word.size();
    return {};
  }

  Status readObject() {
    ++pos_;  // '{'
    skipSpace();
    if (!atEnd() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    // Holds the first type mismatch only. Fields after it are still stored, although the read as a
    // whole fails.
    Status typeError;
    while (true) {
      skipSpace();
      if (atEnd()) return Error("unexpected EOF");
      if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
      std::string key;
      if (auto err = readString(&key)) return err;
      skipSpace();
      if (atEnd()) return Error("unexpected EOF");
      if (s_[pos_] != ':') return syntax("after object key");
      ++pos_;
      skipSpace();
      const BodyField* field = findField(key);
      Status err = field ? readField(*field, key) : skipValue();
      if (err) {
        // The message prefix is what separates a type mismatch from a syntax error. The errors
        // made in readField() must keep this wording, or a mismatch would end the scan early.
        if (!err->message().starts_with("json: cannot unmarshal")) return err;
        // A type mismatch fails the read, but the text must still be valid.
        if (!typeError) typeError = err;
      }
      skipSpace();
      if (atEnd()) return Error("unexpected EOF");
      // The next round insists on a key, so a trailing comma as in {"a":1,} is refused at the
      // closing brace.
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return typeError;
      }
      return syntax("after object key:value pair");
    }
  }

  // An exact match anywhere in the list beats a case-insensitive one, so fields that differ only
  // in case stay distinct. Among folded matches the first in the list wins. A key repeated in the
  // body is stored each time, and the last non-null value of the right type remains.
  const BodyField* findField(const std::string& key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    const std::string folded = foldKey(key);
    for (const auto& f : fields_) {
      if (foldKey(f.key) == folded) return &f;
    }
    return nullptr;
  }

  Status readField(const BodyField& field, const std::string& key) {
    if (atEnd()) return Error("unexpected EOF");
    const char c = s_[pos_];
    if (c == 'n') return literal("null");  // null leaves the field as it is
    auto typeError = [&](const char* want) {
      return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindOf(c), key, want));
    };
    if (auto* text = std::get_if<std::string*>(&field.target)) {
      if (c != '"') {
        // The wrong value is consumed before the mismatch is reported, because readObject() goes
        // on from the cursor. A syntax error inside it is returned instead.
        if (auto err = skipValue()) return err;
        return typeError("string");
      }
      // Read into a local first, so that a broken string leaves the target unchanged.
      std::string value;
      if (auto err = readString(&value)) return err;
      **text = std::move(value);
      return {};
    }
    if (c != '-' && (c < '0' || c > '9')) {
      if (auto err = skipValue()) return err;
      return typeError(std::holds_alternative<double*>(field.target) ? "float64" : "int64");
    }
    std::string_view number;
    if (auto err = readNumber(&number)) return err;
    if (auto* d = std::get_if<double*>(&field.target)) {
      // strtod() needs a terminated string, which a view into the body is not.
      const std::string copy(number);
      errno = 0;
      const double v = std::strtod(copy.c_str(), nullptr);
      // Only overflow is refused, such as 1e999. A number too small for a double is stored as
      // whatever strtod() returns.
      if (std::isinf(v)) {
        return Error(fmt::format("json: cannot unmarshal number {} into field {} of type float64", number, key));
      }
      **d = v;
      return {};
    }
    auto* i = std::get<int64_t*>(field.target);
    int64_t v = 0;
    // Judged by spelling, not by value: 1.0 and 1e3 are refused for an integer field. from_chars()
    // reports values outside int64_t, such as 9223372036854775808.
    const bool integral = number.find_first_of(".eE") == std::string_view::npos;
    auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    if (!integral || r.ec != std::errc() || r.ptr != number.data() + number.size()) {
      return Error(fmt::format("json: cannot unmarshal number {} into field {} of type int64", number, key));
    }
    *i = v;
    return {};
  }

  // A JSON number by the grammar; `out` views its text.
  Status readNumber(std::string_view* out) {
    const size_t start = pos_;
    auto digit = [&] { return !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!atEnd() && s_[pos_] == '-') ++pos_;
    if (!digit()) return syntax("in numeric literal");
    // A leading zero stands alone. For 012 the number ends after the 0, and the caller then
    // refuses the 1 as an unexpected byte.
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

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at s_[at]; -1 when there are none.
  int hex4(size_t at) const {
    // The length is tested first so that the loop cannot read past the end. A valid result lies
    // between 0 and 0xFFFF, which leaves -1 free to mean failure.
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = hexValue(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A JSON string at s_[pos_] == '"'. With `out` null the text is only checked.
  Status readString(std::string* out) {
    ++pos_;
    while (true) {
      if (atEnd()) return Error("unexpected EOF");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Control characters must be written as escapes; a raw newline inside a string is an error.
      if (c < 0x20) return syntax("in string literal");
      if (c == '\\') {
        if (auto err = readEscape(out)) return err;
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      char32_t r;
      const size_t n = decodeRune(s_, pos_, r);
      if (out) {
        // A replacement character decoded from a single byte marks invalid UTF-8, since a genuine
        // U+FFFD takes three bytes. The bad byte is replaced rather than refused; other runes are
        // copied as they stand.
        if (r == kReplacementChar && n == 1) {
          appendRune(*out, kReplacementChar);
        } else {
          out->append(s_.data() + pos_, n);
        }
      }
      pos_ += n;
    }
  }

  Status readEscape(std::string* out) {
    ++pos_;  // '\'
    if (atEnd()) return Error("unexpected EOF");
    const char e = s_[pos_];
    char plain = 0;
    switch (e) {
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

  // Checks one JSON value and moves past it, without recursion.
  Status skipValue() {
    // The stack takes the place of recursion. Each outer round expects a value; the inner loop
    // then handles what may follow one. In [{"a":1}] both brackets are pushed, the 1 is read, and
    // the inner loop pops them in turn until the stack is empty.
    std::vector<char> open;  // '{' or '['
    while (true) {
      skipSpace();
      if (atEnd()) return Error("unexpected EOF");
      const char c = s_[pos_];
      bool scalar = true;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return Error("exceeded max depth");
        open.push_back(c);
        ++pos_;
        skipSpace();
        // An empty container is already a complete value, so it is closed here and goes straight
        // to the inner loop. Otherwise a first value is required, which is why [,1] fails.
        if (!atEnd() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          if (auto err = objectKey()) return err;
          continue;
        } else {
          continue;
        }
        scalar = false;
      }
      if (scalar) {
        Status err;
        if (c == '"') err = readString(nullptr);
        else if (c == 't') err = literal("true");
        else if (c == 'f') err = literal("false");
        else if (c == 'n') err = literal("null");
        else if (c == '-' || (c >= '0' && c <= '9')) err = readNumber(nullptr);
        else err = syntax("looking for beginning of value");
        if (err) return err;
      }
      // After a complete value: close containers or go on to the next member.
      while (true) {
        if (open.empty()) return {};
        skipSpace();
        if (atEnd()) return Error("unexpected EOF");
        const char d = s_[pos_];
        const char top = open.back();
        if (d == ',') {
          ++pos_;
          if (top == '{') {
            skipSpace();
            if (auto err = objectKey()) return err;
          }
          // Leaves only the inner loop. The outer one then demands a value, so [1,] is refused at
          // the bracket.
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

  // An object key and its colon, inside skipValue.
  Status objectKey() {
    // Callers skip white space first. The cursor ends just after the colon, where skipValue()
    // expects the value.
    if (atEnd()) return Error("unexpected EOF");
    if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
    if (auto err = readString(nullptr)) return err;
    skipSpace();
    if (atEnd()) return Error("unexpected EOF");
    if (s_[pos_] != ':') return syntax("after object key");
    ++pos_;
    return {};
  }

  std::string_view s_;
  std::span<const BodyField> fields_;
  // Index of the next unread byte; it only moves forward.
  size_t pos_ = 0;
};

}  // namespace

// Fields are written as they are met: those absent or null keep their earlier values, so defaults
// can be set beforehand, and a failed read may leave some already changed. Stored strings are
// copies and do not depend on `body` afterwards.
Status readBody(std::string_view body, std::span<const BodyField> fields) {
  return Reader(body, fields).read();
}

}  // namespace uvivi
