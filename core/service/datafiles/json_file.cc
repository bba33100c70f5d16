/*
 * Parses a whole text into a JSON tree, then walks the tree to turn its numbers into doubles.
 * Parser exceptions and the depth limit's own exception leave as Result errors through the same
 * catch.
 */
#include "core/service/datafiles/json_file.h"

#include <cmath>
#include <stdexcept>

namespace uvivi {
namespace {

constexpr int kMaxDepth = 10000;

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("exceeded max depth") {}
};

// Every number becomes a double; false when one is not finite.
bool numbersToDoubles(nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      // Assigning a double also changes the node's type. Integers beyond 2^53 may round:
      // 9007199254740993 becomes 9007199254740992.
      v = static_cast<double>(v.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (auto& item : v) {
        if (!numbersToDoubles(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

Result<nlohmann::json> parseDataJson(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      // Throwing stops the parse early, which also bounds the recursion of numbersToDoubles
      // afterwards.
      if (depth > kMaxDepth) throw TooDeep();
      return true;
    });
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!numbersToDoubles(doc)) return Error("number out of range of a double");
  return doc;
}

}  // namespace uvivi
