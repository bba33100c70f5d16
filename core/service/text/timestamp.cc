/*
 * Turns instants, counted in seconds and nanoseconds from the start of 1970 UTC, into date texts
 * and reads such texts back. Formatting lets the C library split the seconds into local fields, or
 * UTC ones for utcMillisecondsText. Parsing goes the other way: a cursor collects the fields,
 * their ranges are checked, daysFromCivil turns the date into days and localOffsetAt supplies the
 * offset to subtract. The only state kept between calls is timestampText's cache.
 */
#include "core/service/text/timestamp.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace uvivi {
namespace {

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

CivilTime localCivil(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return {int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; parse() checks it before the day.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// A cursor over the caller's text, good for one parse. A field or literal that fails leaves pos_
// where it began, so bad() quotes the text from there on.
class TimestampParser {
 public:
  explicit TimestampParser(std::string_view s) : s_(s) {}

  Result<Instant> parse() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
    if (!digits(4, 4, &year)) return bad();
    if (!literal('-')) return bad();
    if (!number(2, &month)) return bad();
    if (!literal('-')) return bad();
    if (!number(2, &day)) return bad();
    if (!spaces()) return bad();
    if (!number(1, &hour)) return bad();
    if (!literal(':')) return bad();
    if (!number(2, &minute)) return bad();
    if (!literal(':')) return bad();
    if (!number(2, &second)) return bad();
    // A separator without a digit after it is not consumed and ends up reported as extra text.
    if (pos_ + 1 < s_.size() && (s_[pos_] == '.' || s_[pos_] == ',') && isDigit(pos_ + 1)) {
      ++pos_;
      int scale = 100000000;
      while (pos_ < s_.size() && isDigit(pos_)) {
        // ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000. After nine digits the scale is 0,
        // so further digits are read but add nothing.
        nsec += (s_[pos_] - '0') * scale;
        scale /= 10;
        ++pos_;
      }
    }
    if (pos_ != s_.size()) {
      return Error(fmt::format("parsing time \"{}\": extra text: \"{}\"", s_, s_.substr(pos_)));
    }
    if (month < 1 || month > 12) return outOfRange("month");
    if (hour > 23) return outOfRange("hour");
    if (minute > 59) return outOfRange("minute");
    if (second > 59) return outOfRange("second");
    if (day < 1 || day > daysIn(month, year)) return outOfRange("day");
    return toInstant(year, month, day, hour, minute, second, nsec);
  }

 private:
  bool isDigit(size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // Takes at most max digits and leaves the next one to fail the following literal: "123:" as an
  // hour stops at the "3".
  bool digits(size_t min, size_t max, int64_t* out) {
    size_t n = 0;
    int64_t v = 0;
    while (n < max && isDigit(pos_ + n)) {
      v = v * 10 + (s_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return false;
    pos_ += n;
    *out = v;
    return true;
  }
  // A two-digit field, or with minDigits 1 a one- or two-digit field.
  bool number(size_t minDigits, int* out) {
    int64_t v;
    if (!digits(minDigits, 2, &v)) return false;
    *out = static_cast<int>(v);
    return true;
  }
  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // The blank between date and time: one or more blanks.
  bool spaces() {
    if (!literal(' ')) return false;
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    return true;
  }
  Error bad() const {
    return Error(fmt::format("parsing time \"{}\" as \"2006-01-02 15:04:05\": cannot parse \"{}\"", s_,
                             s_.substr(pos_)));
  }
  Error outOfRange(const char* field) const {
    return Error(fmt::format("parsing time \"{}\": {} out of range", s_, field));
  }

  static Instant toInstant(int64_t year, int month, int day, int hour, int minute, int second, int nsec) {
    const int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                          hour * 3600 + minute * 60 + second;
    // Take the offset in force at the local reading taken as UTC; when the
    // instant it gives lies under another offset, use that one instead.
    int64_t offset = localOffsetAt(local);
    // Matters within hours of a clock change. Where clocks go from UTC-5 to UTC-4 at 07:00 UTC, a
    // reading of 03:30 first gets -5 and so 08:30 UTC; that instant lies under -4, which gives the
    // right 07:30 UTC.
    const int64_t other = localOffsetAt(local - offset);
    if (other != offset) offset = other;
    return {local - offset, nsec};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Counts years from March, so that a leap day comes last, in eras of 400 years or 146097 days.
// 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
// 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399: -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Instant wallClockNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)};
}

int64_t nanosecondsBetween(const Instant& a, const Instant& b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t secs = a.seconds - b.seconds;
  const int64_t nanos = int64_t{a.nanoseconds} - b.nanoseconds;
  // Saturates a second before the limit, leaving room for nanos, which may add or take away almost
  // a second.
  if (secs > kMax / 1000000000 - 1) return kMax;
  if (secs < kMin / 1000000000 + 1) return kMin;
  return secs * 1000000000 + nanos;
}

int64_t localOffsetAt(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// Years are written with four digits at least, a negative year with a sign.
static std::string yearText(int64_t year) {
  // The sign stands outside the padded number, so -5 becomes "-0005" and keeps four digits.
  return year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
}

std::string timestampText(const Instant& t) {
  // Telemetry asks for the same second many times: each thread keeps its last text.
  thread_local int64_t cachedSecond = std::numeric_limits<int64_t>::min();
  thread_local std::string cachedText;
  if (t.seconds != cachedSecond) {
    const CivilTime c = localCivil(t.seconds);
    cachedText = fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", yearText(c.year), c.month, c.day, c.hour,
                             c.minute, c.second);
    // Set only once the text is built: if formatting throws, the cache still holds a matching
    // pair.
    cachedSecond = t.seconds;
  }
  return cachedText;
}

std::string logPrefixText(int64_t seconds) {
  const CivilTime c = localCivil(seconds);
  return fmt::format("{}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", yearText(c.year), c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string utcMillisecondsText(int64_t unixMilliseconds) {
  int64_t seconds = unixMilliseconds / 1000, milliseconds = unixMilliseconds % 1000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 becomes second -1 and
  // millisecond 999, or 23:59:59.999.
  if (milliseconds < 0) {
    milliseconds += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", yearText(int64_t{tm.tm_year} + 1900), tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milliseconds);
}

Result<Instant> parseTimestamp(std::string_view text) { return TimestampParser(text).parse(); }

}  // namespace uvivi
