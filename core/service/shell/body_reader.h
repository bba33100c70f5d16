// Reading a request body into a record of text, double and signed 64-bit
// fields, and fields of any JSON value kept as their text. Only the first
// JSON value of the body is decoded; whatever follows it is not examined.
// Keys match a field's key exactly, else ignoring letter case (with Unicode
// simple folding); unknown keys are ignored; a later duplicate wins; null
// leaves a field as it is. Invalid UTF-8 and lone surrogates in texts become
// U+FFFD (a field kept as text keeps its bytes). The read fails on an empty
// body, invalid JSON up to the end of the first value, a first value that is
// neither an object nor null, a value of the wrong JSON type for its field, a
// number with a fraction or exponent for an integer field, a number out of
// the field's range, or nesting deeper than 10000 levels.
//
// Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/service/common/result.h"

namespace uvivi {

// A field of any JSON type, kept as its text for the caller to read.
struct RawJsonField {
  bool present = false;
  std::string text;
};

struct BodyField {
  std::string_view key;
  std::variant<std::string*, double*, int64_t*, RawJsonField*> target;
};

Status readBody(std::string_view body, std::span<const BodyField> fields);

}  // namespace uvivi
