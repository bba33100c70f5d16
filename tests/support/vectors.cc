/*
 * Turns JSON Lines test data into values that tests can compare exactly. Each non-empty line is
 * parsed on its own; texts travel as hex and doubles as their bit patterns, so neither text
 * encoding nor decimal rounding can alter an expected value. treeToJson joins these decoders and
 * calls itself for nested arrays and objects.
 */
#include "tests/support/vectors.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace uvivi::testing {

std::vector<nlohmann::json> readVectors(const std::string& name) { return readJsonLines("vectors/" + name); }

std::vector<nlohmann::json> readJsonLines(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/" + name);
  // Throws because an empty result would let a test that loops over its cases pass without
  // checking one.
  if (!in) throw std::runtime_error("missing test data file " + name);
  std::vector<nlohmann::json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte: "4142" gives "AB", and an empty text gives an empty one.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

double doubleFromBits(const std::string& hexBits) {
  // Unsigned, since a set sign bit exceeds the signed range: "bff0000000000000" is -1.0.
  const uint64_t bits = std::stoull(hexBits, nullptr, 16);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

uint64_t bitsOfDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

nlohmann::json treeToJson(const nlohmann::json& tree) {
  const std::string t = tree.at("t");
  if (t == "null") return nullptr;
  if (t == "bool") return tree.at("v").get<bool>();
  if (t == "f64") return doubleFromBits(tree.at("bits"));
  if (t == "i64") return std::stoll(tree.at("v").get<std::string>());
  if (t == "str") return fromHex(tree.at("hex"));
  if (t == "arr" || t == "f64list") {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& item : tree.at("items")) {
      arr.push_back(t == "arr" ? treeToJson(item) : nlohmann::json(doubleFromBits(item.at("bits"))));
    }
    return arr;
  }
  if (t == "obj") {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& e : tree.at("entries")) obj[fromHex(e.at("key").at("hex"))] = treeToJson(e.at("value"));
    return obj;
  }
  throw std::runtime_error("unknown tree kind " + t);
}

}  // namespace uvivi::testing
