/*
 * Checks the JSON writer at three levels: whole documents through writeJson, and single numbers
 * and strings through appendJsonNumber and appendJsonString. The last two add to a string the
 * caller owns, so a test starts with an empty one or clears it between calls.
 */
#include "core/service/json/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/vectors.h"

namespace uvivi {
namespace {

using testing::readVectors;
using testing::treeToJson;

TEST(JsonTextTest, MatchesReferenceVectors) {
  const auto vectors = readVectors("json_write.jsonl");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    // The input is built from a described tree, so the JSON reader plays no part in the result.
    auto written = writeJson(treeToJson(v.at("input")));
    ASSERT_EQ(written.ok(), v.at("ok").get<bool>());
    if (written.ok()) {
      EXPECT_EQ(written.value(), v.at("output").get<std::string>());
    }
  }
}

TEST(JsonTextTest, OverviewExamples) {
  // Exponents start at 1e21 and below 0.000001: 1e-7 has one, while 0.000001 is written out. 2^63
  // is 9223372036854775808 but ends in 6000 here, because its shortest digits are padded.
  const struct {
    double value;
    const char* text;
  } cases[] = {{2000000, "2000000"}, {3.65, "3.65"}, {15003.7, "15003.7"}, {1.0, "1"},
               {1e21, "1e+21"},      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-0.0, "-0"},
               // From 2^53 up the plain form is the shortest digits padded with zeros, not every binary digit.
               {0x1p53, "9007199254740992"}, {0x1p63, "9223372036854776000"}, {0x1p60, "1152921504606847000"},
               {1.2345678901234568e+20, "123456789012345680000"}, {-9.999999999999999e20, "-999999999999999900000"},
               {123456.789, "123456.789"}, {0.0001234, "0.0001234"}, {5e-324, "5e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"}, {-2.5e-10, "-2.5e-10"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendJsonNumber(out, c.value));
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonTextTest, NonFiniteFailsAtAnyDepth) {
  // The infinity sits in an object inside an array inside an object, so the failure has to pass up
  // through each level.
  nlohmann::json doc = {{"a", {1, 2, {{"b", std::numeric_limits<double>::infinity()}}}}};
  auto written = writeJson(doc);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "json: unsupported value: +Inf");
  std::string out;
  EXPECT_FALSE(appendJsonNumber(out, std::nan("")));
  // A refused number must leave the output as it was.
  EXPECT_TRUE(out.empty());
}

TEST(JsonTextTest, EscapesHtmlSeparatorsAndInvalidUtf8) {
  std::string out;
  // The byte 0xff is not valid UTF-8 and becomes the replacement character, written as an escape.
  appendJsonString(out, "<a&b>\u2028\u2029\xff\"\\\n");
  EXPECT_EQ(out, R"("\u003ca\u0026b\u003e\u2028\u2029\ufffd\"\\\n")");
  out.clear();
  appendJsonString(out, "蒙K123ER");
  EXPECT_EQ(out, "\"蒙K123ER\"");
}

TEST(JsonTextTest, ObjectKeysInByteOrder) {
  nlohmann::json doc = {{"车牌", 1}, {"b", 2}, {"B", 3}, {"a", nullptr}};
  // Upper case sorts before lower case, and the Chinese key comes last because its first UTF-8
  // byte is above the ASCII range.
  EXPECT_EQ(writeJson(doc).value(), R"({"B":3,"a":null,"b":2,"车牌":1})");
}

}  // namespace
}  // namespace uvivi
