/*
 * Checks readBody, which takes a JSON request body and a table of field names with pointers, and
 * writes the values through those pointers. One test replays vectors from a file for two kinds of
 * request, the others use bodies written out here. The result is a Status, and the values are
 * compared only after a success.
 */
#include "core/service/shell/body_reader.h"

#include <gtest/gtest.h>

#include "tests/support/vectors.h"

namespace uvivi {
namespace {

using testing::bitsOfDouble;
using testing::doubleFromBits;
using testing::fromHex;
using testing::readVectors;

// The numbers start at zero, so a field that the body does not set still has a defined value to
// compare.
struct StartRecord {
  std::string main, start, end, coal;
  double frequency = 0, load = 0;
  int64_t trucks = 0;
};

// The type of each pointer tells readBody what to expect: text, a double or a 64-bit integer. The
// table points into r, which must stay in place during the call.
Status readStart(std::string_view body, StartRecord& r) {
  const BodyField fields[] = {
      {"main_order_number", &r.main}, {"start_date_time", &r.start}, {"end_date_time", &r.end},
      {"frequency", &r.frequency},    {"load_weight", &r.load},      {"truck_count", &r.trucks},
      {"coal_pickup_order", &r.coal},
  };
  return readBody(body, fields);
}

TEST(BodyReaderTest, MatchesReferenceVectors) {
  for (const auto& v : readVectors("decode_body.jsonl")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    // Hex can carry any bytes, also those that are not valid UTF-8.
    const std::string body = fromHex(v.at("body_hex"));
    const bool ok = v.at("ok");
    if (v.at("target") == "SetSpeed") {
      double multiplier = 0;
      const BodyField fields[] = {{"multiplier", &multiplier}};
      const Status err = readBody(body, fields);
      ASSERT_EQ(err.ok(), ok) << (err.ok() ? "" : err->message());
      if (ok) {
        // Compared by bits because == would take -0.0 for 0.0.
        EXPECT_EQ(bitsOfDouble(multiplier), bitsOfDouble(doubleFromBits(v.at("fields").at("multiplier").at("bits"))));
      }
      continue;
    }
    StartRecord r;
    const Status err = readStart(body, r);
    ASSERT_EQ(err.ok(), ok) << (err.ok() ? "" : err->message());
    // After a failure the record's content is left unchecked, as some fields may already have been
    // written.
    if (!ok) continue;
    const auto& f = v.at("fields");
    EXPECT_EQ(r.main, fromHex(f.at("main_order_number").at("hex")));
    EXPECT_EQ(r.start, fromHex(f.at("start_date_time").at("hex")));
    EXPECT_EQ(r.end, fromHex(f.at("end_date_time").at("hex")));
    EXPECT_EQ(r.coal, fromHex(f.at("coal_pickup_order").at("hex")));
    EXPECT_EQ(bitsOfDouble(r.frequency), bitsOfDouble(doubleFromBits(f.at("frequency").at("bits"))));
    EXPECT_EQ(bitsOfDouble(r.load), bitsOfDouble(doubleFromBits(f.at("load_weight").at("bits"))));
    EXPECT_EQ(std::to_string(r.trucks), f.at("truck_count").get<std::string>());
  }
}

// In order: an empty body, nesting 100000 levels deep under an unknown key, an integer of 400
// digits where int64 holds 19, a number above the largest double (about 1.8e308), a 2 MiB string
// without its closing quote, and a list in place of a number.
TEST(BodyReaderTest, HostileBodiesFailWithoutCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string cases[] = {
      "",
      "{\"x\":" + deep + "}",
      "{\"truck_count\":" + std::string(400, '9') + "}",
      "{\"frequency\":1e400}",
      std::string("{\"main_order_number\":\"") + std::string(2 << 20, 'a'),
      "{\"frequency\":[1]}",
  };
  for (const auto& body : cases) {
    StartRecord r;
    EXPECT_FALSE(readStart(body, r).ok()) << body.substr(0, 60);
  }
}

TEST(BodyReaderTest, NullLeavesEarlierValueAndUnknownKeysAreSkipped) {
  StartRecord r;
  // The key appears twice: the null that follows does not clear the "A". The nested value under
  // the unknown key must be read past without an error.
  ASSERT_TRUE(readStart(R"({"main_order_number":"A","main_order_number":null,"zzz":{"a":[1,{"b":null}]}})", r).ok());
  EXPECT_EQ(r.main, "A");
}

}  // namespace
}  // namespace uvivi
