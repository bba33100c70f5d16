/*
 * Checks timestamp parsing and formatting against reference vectors, and then UTC text, error
 * messages and clamped differences on fixed cases. The fixture pins the local zone before each
 * test, because text without a zone is read and written in local time. Expected and actual times
 * meet as whole seconds plus nanoseconds from 0 to 999999999, so times before 1970 round their
 * seconds down.
 */
#include "core/service/text/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/vectors.h"

namespace uvivi {
namespace {

using testing::fromHex;
using testing::readVectors;

class TimestampTest : public ::testing::Test {
 protected:
  // Setting TZ alone need not reach the C library's cached zone; tzset() makes it read the
  // variable again.
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
};

// unix_ns of the vectors can exceed 64 bits; compare seconds and nanoseconds.
void splitNanoseconds(const std::string& ns, int64_t& seconds, int32_t& nanos) {
  const bool negative = ns[0] == '-';
  std::string digits = negative ? ns.substr(1) : ns;
  while (digits.size() < 10) digits.insert(digits.begin(), '0');
  // Padding to ten digits leaves at least one digit before the last nine: "5" becomes
  // "0000000005", which is 0 s and 5 ns.
  int64_t s = std::stoll(digits.substr(0, digits.size() - 9));
  int64_t n = std::stoll(digits.substr(digits.size() - 9));
  if (negative) {
    s = -s;
    n = -n;
    // "-1500000000" gives -1 s and -500000000 ns here, stored as -2 s and 500000000 ns; an exact
    // "-1000000000" stays -1 s and 0 ns.
    if (n < 0) {
      s -= 1;
      n += 1000000000;
    }
  }
  seconds = s;
  nanos = static_cast<int32_t>(n);
}

TEST_F(TimestampTest, ParseMatchesReferenceVectors) {
  for (const auto& v : readVectors("time_parse.jsonl")) {
    const std::string input = fromHex(v.at("input_hex"));
    SCOPED_TRACE(v.at("id").get<std::string>() + " " + input);
    auto parsed = parseTimestamp(input);
    ASSERT_EQ(parsed.ok(), v.at("ok").get<bool>()) << (parsed.ok() ? "" : parsed.error().message());
    if (!parsed.ok()) continue;
    int64_t seconds;
    int32_t nanos;
    splitNanoseconds(v.at("unix_ns"), seconds, nanos);
    EXPECT_EQ(parsed.value().seconds, seconds);
    EXPECT_EQ(parsed.value().nanoseconds, nanos);
  }
}

TEST_F(TimestampTest, FormatMatchesReferenceVectors) {
  for (const auto& v : readVectors("time_format.jsonl")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    int64_t seconds = std::stoll(v.at("unix_s").get<std::string>());
    int64_t nanos = std::stoll(v.at("nsec").get<std::string>());
    seconds += nanos / 1000000000;
    nanos %= 1000000000;
    // Division truncates towards zero, so an nsec of -1 leaves the seconds alone and must borrow
    // one: 999999999 ns of the second before.
    if (nanos < 0) {
      seconds -= 1;
      nanos += 1000000000;
    }
    const Instant t{seconds, static_cast<int32_t>(nanos)};
    const std::string layout = v.at("layout");
    const std::string text = layout == "2006-01-02 15:04:05" ? timestampText(t) : logPrefixText(t.seconds);
    EXPECT_EQ(text, v.at("text").get<std::string>());
  }
}

// The JSON log's time stamps: UTC whatever the local zone, milliseconds
// always, before 1970 too.
TEST_F(TimestampTest, UtcMillisecondsText) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000 + 45296789, "2000-02-29T12:34:56.789Z"},
      {1798761599999, "2026-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(utcMillisecondsText(ms), text) << ms;
}

TEST_F(TimestampTest, ErrorsDescribeTheFault) {
  auto bad = parseTimestamp("2023-08-01 08:00:00 CST");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("extra text"), std::string::npos);
  auto range = parseTimestamp("2023-02-30 00:00:00");
  ASSERT_FALSE(range.ok());
  EXPECT_NE(range.error().message().find("day out of range"), std::string::npos);
}

TEST_F(TimestampTest, DifferencesSaturate) {
  const Instant far{300000000000, 0}, near{-300000000000, 0};
  EXPECT_EQ(nanosecondsBetween(far, near), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(nanosecondsBetween(near, far), std::numeric_limits<int64_t>::min());
  // Borrows across the second: 10 s 5 ns less 9 s 999999999 ns is 6 ns.
  EXPECT_EQ(nanosecondsBetween(Instant{10, 5}, Instant{9, 999999999}), 6);
}

}  // namespace
}  // namespace uvivi
