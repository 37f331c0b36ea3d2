// UTC instants and their RFC 3339 text.
//
// `UtcTime` is seconds since 1970-01-01T00:00:00Z plus nanoseconds. A leap
// second (second 60 in the text) is held as second 59 of the same minute
// with 1'000'000'000 added to the nanoseconds, so it sorts after every
// instant of second 59 and before second 0 of the next minute, and is
// written back as second 60.
//
// Two readers:
//
//   strict (`parse_rfc3339`), RFC 3339 section 5.6:
//     date  = 4DIGIT "-" 2DIGIT "-" 2DIGIT
//     sep   = "T" / "t" / " "
//     time  = 2DIGIT ":" 2DIGIT ":" 2DIGIT [ "." 1*DIGIT ]
//     zone  = "Z" / "z" / ( "+" / "-" / U+2212 ) 2DIGIT ":" 2DIGIT     (at most 23:59)
//     text  = date sep time zone                                     (nothing after)
//
//   lenient (`parse_rfc3339_lenient`), the form peers' records are read with:
//     numbers may have fewer digits (the year up to 4, or any number with
//     an explicit sign), whitespace may precede each number and each "-"
//     or ":", whitespace may precede the zone, the zone may also be "UTC"
//     in any letter case, ":" or whitespace (any amount, or none) may sit
//     between offset hours and minutes, the offset must be under 24 hours,
//     and trailing whitespace is allowed.
//
// Both keep at most nine fraction digits and ignore further ones, accept a
// second of 60 as a leap second, and fail with one of the fixed messages of
// `TimeErrorKind` at the first problem met reading left to right; field
// ranges (month 1-12, day 1-31, hour 0-23, minute 0-59, second 0-60) are
// checked as each field is read, the calendar (30 February) at the end.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvim {

enum class TimeErrorKind {
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  BadFormat,   // "bad or unsupported format string"
};

// "out_of_range", "impossible", "not_enough", "invalid", "too_short",
// "too_long", "bad_format".
std::string_view kind_code(TimeErrorKind kind);
// The display text quoted beside each kind above.
std::string_view time_error_text(TimeErrorKind kind);

using TimeError = ErrorValue<TimeErrorKind>;

struct UtcTime {
  std::int64_t seconds = 0;    // since the Unix epoch, leap seconds not counted
  std::uint32_t nanos = 0;     // [0, 2e9); 1e9 and above only inside a leap second

  static UtcTime from_unix_millis(std::int64_t ms);
  static UtcTime from_unix_seconds(std::int64_t s) { return UtcTime{s, 0}; }
  // Milliseconds since the epoch, rounded toward negative infinity; a leap
  // second counts as the last second of its minute.
  std::int64_t unix_millis() const;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// The current time from the system's real-time clock.
UtcTime utc_now();

Result<UtcTime, TimeError> parse_rfc3339(std::string_view text);
Result<UtcTime, TimeError> parse_rfc3339_lenient(std::string_view text);

// How many fraction digits a written time carries. `Auto` writes none when
// the nanoseconds are zero, else 3, 6 or 9 digits, the fewest that are exact.
enum class FracDigits { Secs = 0, Millis = 3, Micros = 6, Nanos = 9, Auto = -1 };
// How UTC is written: "Z" or "+00:00".
enum class UtcSuffix { Z, PlusZero };

// Writes YYYY-MM-DDThh:mm:ss[.f]Z (or +00:00). Digits beyond the requested
// precision are truncated. Years outside 0..9999 are written with a sign and
// at least four digits ("+10000", "-0001").
std::string format_rfc3339(UtcTime t, FracDigits digits = FracDigits::Auto, UtcSuffix suffix = UtcSuffix::Z);

// Civil calendar helpers (proleptic Gregorian), exposed for tests and for
// callers that format dates in other shapes.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& out_year, unsigned& out_month, unsigned& out_day);

// Debug notation of a duration: the largest unit among s, ms, µs and ns
// that the value reaches, with only the significant fraction digits: 60s,
// 1.5s, 250ms, 3µs, 7ns, 0ns.
std::string debug_duration(std::uint64_t seconds, std::uint32_t nanos);

}  // namespace orvim
