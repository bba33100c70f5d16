// Reading a whole JSON document into a value: the lexical rules of
// json_scanner.h, every number held as a double (7, 7.0 and 7e0 are the same
// value; -0 stays -0), a later duplicate key replacing the earlier one, and
// nothing but white space after the value.
//
// Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/service/common/result.h"

namespace uvivi {

// Errors: the scanner's syntax errors, "exceeded max depth", "number <text> is
// out of the range of a double". When `errorOffset` is given it receives the
// byte offset at which the read failed, so that a caller can name the place
// of an error without quoting the text.
Result<nlohmann::json> parseJson(std::string_view text, size_t* errorOffset = nullptr);

}  // namespace uvivi
