/*
 * Checks the texts made of durations, values, lists of doubles and two-decimal numbers against
 * reference vectors, with a few durations written out by hand. Doubles come from their bit
 * patterns and nanosecond counts from decimal texts, so each function gets exactly the input of
 * the case.
 */
#include "core/service/text/value_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/vectors.h"

namespace uvivi {
namespace {

using testing::doubleFromBits;
using testing::fromHex;
using testing::readVectors;
using testing::treeToJson;

TEST(ValueTextTest, DurationsMatchReferenceVectors) {
  for (const auto& v : readVectors("duration.jsonl")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    EXPECT_EQ(durationText(std::stoll(v.at("ns").get<std::string>())), v.at("text").get<std::string>());
  }
}

TEST(ValueTextTest, DurationExamples) {
  // 3723.5 s is 3600 + 120 + 3.5.
  EXPECT_EQ(durationText(3723500000000), "1h2m3.5s");
  EXPECT_EQ(durationText(300000000), "300ms");
  EXPECT_EQ(durationText(0), "0s");
  EXPECT_EQ(durationText(-1500000000), "-1.5s");
  // The smallest 64-bit value has no positive counterpart, so simply negating it to print the
  // digits would overflow.
  EXPECT_EQ(durationText(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s");
}

TEST(ValueTextTest, ValuesMatchReferenceVectors) {
  for (const auto& v : readVectors("value_text.jsonl")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    // The hex form wins where present; it can carry bytes that are not valid in a JSON string.
    const std::string expected = v.contains("text_hex") ? fromHex(v.at("text_hex")) : v.at("text").get<std::string>();
    const auto& input = v.at("input");
    const std::string kind = input.at("t");
    // Durations have no JSON kind and treeToJson would throw on them; lists of doubles have their
    // own text function.
    if (kind == "duration") {
      EXPECT_EQ(durationText(std::stoll(input.at("ns").get<std::string>())), expected);
    } else if (kind == "f64list") {
      std::vector<double> values;
      for (const auto& item : input.at("items")) values.push_back(doubleFromBits(item.at("bits")));
      EXPECT_EQ(floatListText(values), expected);
    } else {
      EXPECT_EQ(valueText(treeToJson(input)), expected);
    }
  }
}

TEST(ValueTextTest, TwoDecimalsMatchReferenceVectors) {
  for (const auto& v : readVectors("fixed2.jsonl")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    EXPECT_EQ(twoDecimalsText(doubleFromBits(v.at("input").at("bits"))), v.at("text").get<std::string>());
  }
}

}  // namespace
}  // namespace uvivi
