// Wall-clock instants and their text in local time: the time-stamp text
// "2006-01-02 15:04:05" (written, and read strictly from start requests) and
// the log prefix "2006/01/02 15:04:05". The local zone is the process's (TZ).
//
// Pure apart from reading the clock and the zone; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/service/common/result.h"

namespace uvivi {

struct Instant {
  int64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC
  int32_t nanoseconds = 0;  // 0..999999999

  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant wallClockNow();

// Milliseconds since 1970-01-01 00:00:00 UTC.
inline int64_t unixMilliseconds(const Instant& t) { return t.seconds * 1000 + t.nanoseconds / 1000000; }

// a - b in nanoseconds, saturated to the signed 64-bit range.
int64_t nanosecondsBetween(const Instant& a, const Instant& b);

// Offset of local time from UTC at `seconds`, in seconds.
int64_t localOffsetAt(int64_t seconds);

std::string timestampText(const Instant& t);      // 2006-01-02 15:04:05
std::string logPrefixText(int64_t seconds);       // 2006/01/02 15:04:05
// RFC 3339 in UTC with milliseconds: 2006-01-02T15:04:05.000Z.
std::string utcMillisecondsText(int64_t unixMilliseconds);

// Reads time-stamp text in local time: four-digit year, two-digit month and
// day, one- or two-digit hour, two-digit minute and second, optionally a
// fraction (a point or comma and digits). Out-of-range fields and any text
// after the value are rejected.
Result<Instant> parseTimestamp(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);

}  // namespace uvivi
