// Reading the reference vectors (JSON Lines) of the text rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace uvivi::testing {

std::vector<nlohmann::json> readVectors(const std::string& name);  // file under data/vectors
std::vector<nlohmann::json> readJsonLines(const std::string& name);  // file under data
std::string fromHex(const std::string& hex);
double doubleFromBits(const std::string& hexBits);
uint64_t bitsOfDouble(double d);
// The value tree of the vectors as a JSON value (texts as raw bytes).
nlohmann::json treeToJson(const nlohmann::json& tree);

}  // namespace uvivi::testing
