// The lexical rules of every JSON text this service reads (request bodies,
// route, template and configuration files): white space is blank, tab,
// newline and carriage return only (a byte-order mark is not white space);
// strings decode escapes, and invalid UTF-8 and lone surrogates become
// U+FFFD; numbers follow the JSON grammar; nesting is limited to
// kMaxJsonDepth levels. Error texts name the offending byte and its offset,
// or say "unexpected EOF".
//
// A scanner views the text it was given and keeps a position in it. Not
// thread safe; pure otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/service/common/result.h"

namespace uvivi {

inline constexpr size_t kMaxJsonDepth = 10000;

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  size_t offset() const { return pos_; }
  std::string_view text() const { return s_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  // The byte at the position; the scanner must not be at the end.
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }
  void skipSpace();

  // "invalid character 'c' <what> (offset n)", or "unexpected EOF" at the end.
  Error syntax(std::string_view what) const;

  // The exact word ("null", "true", "false") at the position.
  Status literal(std::string_view word);
  // A number by the grammar; `out`, when given, views its text.
  Status number(std::string_view* out);
  // A string at the position (which holds '"'); with `out` null it is only checked.
  Status string(std::string* out);
  // An object key, the white space around it and its ':'.
  Status objectKey(std::string* out);
  // Checks one whole value and moves past it, without recursion.
  Status skipValue();

  // The JSON kind that a value starting with `c` has, as type errors name it.
  static const char* kindOf(char c);

 private:
  Status escape(std::string* out);
  int hex4(size_t at) const;

  std::string_view s_;
  size_t pos_ = 0;
};

// The number text as a double (strtod rounding); an error when its
// magnitude is beyond the range of a double.
Result<double> jsonNumberValue(std::string_view text);

}  // namespace uvivi
