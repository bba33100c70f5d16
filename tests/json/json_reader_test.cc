/*
 * Checks the JSON reader by writing what it read back as text and comparing that with stored
 * cases, then tests number types, the nesting limit and the errors directly. Since the round trip
 * passes through writeJson, a failure there can come from the reader or the writer. Sources in the
 * case files are hex, so they can hold bytes that are not valid text.
 */
#include "core/service/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/service/json/json_text.h"
#include "core/service/text/value_text.h"
#include "tests/support/vectors.h"

namespace uvivi {
namespace {

using testing::bitsOfDouble;
using testing::fromHex;
using testing::readJsonLines;
using testing::readVectors;

// What a text reads as, written back as JSON text; or the read's error.
Result<std::string> readAndWrite(std::string_view source) {
  auto doc = parseJson(source);
  if (!doc.ok()) return doc.error();
  return writeJson(doc.value());
}

TEST(JsonReaderTest, ReferenceTextsReadAndWriteBack) {
  size_t checked = 0;
  for (const auto& v : readVectors("json_write.jsonl")) {
    // Vectors without a source text serve only the writer's test.
    if (!v.contains("source")) continue;
    SCOPED_TRACE(v.at("id").get<std::string>());
    auto written = readAndWrite(fromHex(v.at("source").at("hex")));
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written.value(), v.at("output").get<std::string>());
    ++checked;
  }
  // Without this the test would pass if no vector had a source.
  EXPECT_GT(checked, 0u);
}

TEST(JsonReaderTest, ProjectCasesReadAndWriteBack) {
  for (const auto& c : readJsonLines("json_read_write.jsonl")) {
    SCOPED_TRACE(c.at("id").get<std::string>() + ": " + c.at("note").get<std::string>());
    auto written = readAndWrite(fromHex(c.at("source_hex")));
    // The failure message shows the text for an unexpected success and the error for an unexpected
    // failure.
    ASSERT_EQ(written.ok(), c.at("ok").get<bool>()) << (written.ok() ? written.value() : written.error().message());
    if (written.ok()) {
      EXPECT_EQ(written.value(), fromHex(c.at("output_hex")));
    }
  }
}

TEST(JsonReaderTest, NumbersAreDoublesAndMinusZeroKeepsItsSign) {
  auto doc = parseJson(R"({"i":7,"f":7.0,"e":7e0,"z":-0})");
  ASSERT_TRUE(doc.ok());
  // Even 7, written without a fraction, must be stored as a double and not as an integer.
  for (const char* key : {"i", "f", "e", "z"}) EXPECT_TRUE(doc.value().at(key).is_number_float()) << key;
  // Compares bits, because -0.0 == 0.0 is true and would hide a lost sign.
  EXPECT_EQ(bitsOfDouble(doc.value().at("z").get<double>()), bitsOfDouble(-0.0));
  EXPECT_EQ(valueText(doc.value()), "map[e:7 f:7 i:7 z:-0]");
}

TEST(JsonReaderTest, NestingLimit) {
  const size_t limit = 10000;
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(limit)).ok());
  auto deeper = parseJson(nested(limit + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message(), "exceeded max depth");
  EXPECT_FALSE(parseJson(std::string(limit + 1, '{')).ok());  // the limit holds for objects too
  // Far past the limit, so reading must stop there instead of using stack for each bracket.
  EXPECT_FALSE(parseJson(std::string(200000, '[')).ok());
}

TEST(JsonReaderTest, ErrorsGiveTheirOffset) {
  // The offset is that of the offending byte, or of the start of a number out of range. For text
  // that ends too early it is the length: 6 for the six bytes of the fourth case.
  const struct {
    const char* text;
    size_t offset;
    const char* message;
  } cases[] = {
      {R"({"a": x})", 6, "invalid character 'x' looking for beginning of value (offset 6)"},
      {"[1] x", 4, "invalid character 'x' after top-level value (offset 4)"},
      {"\xef\xbb\xbf{}", 0, "invalid character '\\xef' looking for beginning of value (offset 0)"},
      {R"({"a":1)", 6, "unexpected EOF"},
      {R"([1, 1e999])", 4, "number 1e999 is out of the range of a double"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no case expects, so an offset left unset is noticed.
    size_t offset = 12345;
    auto doc = parseJson(c.text, &offset);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(doc.error().message(), c.message);
  }
}

}  // namespace
}  // namespace uvivi
