// RFC 3339 reading and writing; see time.hpp for the two grammars.
//
// Both readers fill a `Fields` value left to right, checking each field's
// range as it is read, then resolve the calendar date and the offset into a
// `UtcTime`. Neither reader backtracks or allocates.
#include "base/time.hpp"

#include <time.h>

#include <array>
#include <limits>

#include <fmt/format.h>

namespace orvim {
namespace {

// The span of years an instant may fall in; wide enough for any record and
// small enough that second counts never approach overflow.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;
// Also the mark of a leap second: nanos at or above this mean second 60 of the minute whose second
// 59 is stored.
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

using Fail = std::unexpected<TimeError>;

Fail fail(TimeErrorKind kind) { return Fail(TimeError{kind, std::string(time_error_text(kind))}); }

// Readers bound each field on its own; `resolve` checks how they combine. A second of 60 is
// allowed here. Month must be set before `resolve`, which uses it as a table index.
struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int64_t offset_seconds = 0;  // east of UTC
};

// A cursor over the text. `number` reads between `min` and `max` ASCII
// digits: fewer than `min` bytes left is TooShort, a non-digit before `min`
// digits is Invalid, more than fits an int64 is OutOfRange.
struct Cursor {
  std::string_view s;

  bool empty() const { return s.empty(); }
  // The byte goes through unsigned char so that one of 0x80 or more stays positive and cannot be
  // mistaken for the -1 that marks the end.
  int peek() const { return s.empty() ? -1 : static_cast<unsigned char>(s[0]); }
  void advance(std::size_t n) { s.remove_prefix(n); }

  Result<std::int64_t, TimeError> number(std::size_t min, std::size_t max) {
    if (s.size() < min) return fail(TimeErrorKind::TooShort);
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < max && i < s.size(); ++i) {
      const char c = s[i];
      if (c < '0' || c > '9') {
        if (i < min) return fail(TimeErrorKind::Invalid);
        break;
      }
      // Tested before multiplying, as signed overflow is undefined. At n = 922337203685477580 a 7
      // still fits, giving the int64 maximum, while an 8 is refused.
      if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return fail(TimeErrorKind::OutOfRange);
      n = n * 10 + (c - '0');
    }
    advance(i);
    return n;
  }

  // "." already consumed: 1 to 9 digits are kept and scaled to nanoseconds,
  // further digits are skipped.
  Result<std::int64_t, TimeError> fraction() {
    const std::size_t before = s.size();
    auto v = number(1, 9);
    if (!v) return v;
    static constexpr std::array<std::int64_t, 10> kScale = {0,         100000000, 10000000, 1000000, 100000,
                                                            10000,     1000,      100,      10,      1};
    // The size difference is the number of digits read, 1 to 9. For .5 that is one digit, so 5 *
    // 100000000 gives 500000000.
    const std::int64_t scaled = *v * kScale[before - s.size()];
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') advance(1);
    return scaled;
  }

  // Exactly this byte: end of input is TooShort, another byte Invalid.
  Result<void, TimeError> expect(char c) {
    if (s.empty()) return fail(TimeErrorKind::TooShort);
    if (s[0] != c) return fail(TimeErrorKind::Invalid);
    advance(1);
    return {};
  }

  // Length of the Unicode White_Space character at the front, or 0.
  std::size_t whitespace_len() const {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    if (b0 == 0xc2 && s.size() >= 2) {
      const auto b1 = static_cast<unsigned char>(s[1]);
      return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;
    }
    if ((b0 == 0xe1 || b0 == 0xe2 || b0 == 0xe3) && s.size() >= 3) {
      const auto b1 = static_cast<unsigned char>(s[1]);
      const auto b2 = static_cast<unsigned char>(s[2]);
      // Decodes the three-byte form: e2 80 89 gives 0x2009, which is in the listed range, so the
      // length is 3. The check that follows is needed because bytes that are not continuation
      // bytes could decode to a listed value too.
      const std::uint32_t cp = ((b0 & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
      if ((b1 & 0xc0) != 0x80 || (b2 & 0xc0) != 0x80) return 0;
      const bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                      cp == 0x202f || cp == 0x205f || cp == 0x3000;
      return ws ? 3 : 0;
    }
    return 0;
  }
  void skip_whitespace() {
    while (std::size_t n = whitespace_len()) advance(n);
  }
  bool starts_with_minus_sign() const { return s.starts_with("\xe2\x88\x92"); }  // U+2212
};

Result<void, TimeError> set_range(std::int64_t& out, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) return fail(TimeErrorKind::OutOfRange);
  out = v;
  return {};
}

// Returns from the enclosing function or lambda on an error, so its return type must accept a
// TimeError. The expression runs once.
#define ORVIM_TRY(expr)                            \
  do {                                             \
    if (auto r_ = (expr); !r_) return Fail(r_.error()); \
  } while (0)
// The name `v_` must differ from the `r_` of the inner macro: `*v_` is expanded inside the
// initializer of `r_`, where the same name would refer to the variable being declared.
#define ORVIM_TRY_SET(field, expr, lo, hi)          \
  do {                                              \
    auto v_ = (expr);                               \
    if (!v_) return Fail(v_.error());               \
    ORVIM_TRY(set_range(field, *v_, lo, hi));       \
  } while (0)

// Separator between date and time: T, t or one space.
Result<void, TimeError> date_time_separator(Cursor& c) {
  const int b = c.peek();
  if (b < 0) return fail(TimeErrorKind::TooShort);
  if (b != 'T' && b != 't' && b != ' ') return fail(TimeErrorKind::Invalid);
  c.advance(1);
  return {};
}

// Numeric offset or Z. `lenient_colon` lets ":" and whitespace in any amount
// (or none) separate hours from minutes; otherwise exactly ":" must.
Result<std::int64_t, TimeError> zone_offset(Cursor& c, bool lenient_colon) {
  const int first = c.peek();
  if (first == 'Z' || first == 'z') {
    c.advance(1);
    return 0;
  }
  bool negative = false;
  if (first == '+') {
    c.advance(1);
  } else if (first == '-') {
    negative = true;
    c.advance(1);
  } else if (c.starts_with_minus_sign()) {
    negative = true;
    c.advance(3);
  } else if (first < 0) {
    return fail(TimeErrorKind::TooShort);
  } else {
    return fail(TimeErrorKind::Invalid);
  }
  // `max_first` bounds the tens digit only. Minutes pass '5' and so end at 59; hours pass '9' and
  // may reach 99, so the one-day limit is left to the strict reader and `resolve`.
  auto two_digits = [&](char max_first) -> Result<std::int64_t, TimeError> {
    if (c.s.size() < 2) return fail(TimeErrorKind::TooShort);
    const char a = c.s[0], b = c.s[1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return fail(TimeErrorKind::Invalid);
    if (a > max_first) return fail(TimeErrorKind::OutOfRange);
    c.advance(2);
    return (a - '0') * 10 + (b - '0');
  };
  auto hours = two_digits('9');
  if (!hours) return hours;
  if (lenient_colon) {
    while (true) {
      if (c.peek() == ':') {
        c.advance(1);
      } else if (std::size_t n = c.whitespace_len()) {
        c.advance(n);
      } else {
        break;
      }
    }
  } else {
    ORVIM_TRY(c.expect(':'));
  }
  auto minutes = two_digits('5');
  if (!minutes) return minutes;
  const std::int64_t secs = *hours * 3600 + *minutes * 60;
  return negative ? -secs : secs;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Division in C++ truncates toward zero; this takes one off when the signs differ and something
// remains, so -500 / 1000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Turns read fields into an instant: the calendar date must exist, the
// offset must be under a day, and the UTC result must stay within the years
// an instant may have.
Result<UtcTime, TimeError> resolve(const Fields& f) {
  if (f.year < kMinYear || f.year > kMaxYear) return fail(TimeErrorKind::OutOfRange);
  if (f.day > static_cast<std::int64_t>(days_in_month(f.year, f.month))) return fail(TimeErrorKind::OutOfRange);
  if (f.offset_seconds <= -86400 || f.offset_seconds >= 86400) return fail(TimeErrorKind::OutOfRange);
  std::int64_t second = f.second;
  std::int64_t nanos = f.nanos;
  // A leap second has no second count of its own. Folding it into second 59 with a billion more
  // nanos keeps it sorted before the next minute. It is taken in any minute, so a local time with
  // an offset works too.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  const std::int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  const std::int64_t local = days * 86400 + f.hour * 3600 + f.minute * 60 + second;
  const std::int64_t utc = local - f.offset_seconds;
  const std::int64_t min_utc = days_from_civil(kMinYear, 1, 1) * 86400;
  const std::int64_t max_utc = days_from_civil(kMaxYear + 1, 1, 1) * 86400 - 1;
  // The year can be in range while the offset carries the instant out: the first minute of
  // kMinYear at +01:00 falls in the year before.
  if (utc < min_utc || utc > max_utc) return fail(TimeErrorKind::Impossible);
  return UtcTime{utc, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

// There is no default label, so a compiler that warns on unhandled enumerators can point to a
// missing case. The final return serves values outside the enumerators.
std::string_view kind_code(TimeErrorKind kind) {
  switch (kind) {
    case TimeErrorKind::OutOfRange: return "out_of_range";
    case TimeErrorKind::Impossible: return "impossible";
    case TimeErrorKind::NotEnough: return "not_enough";
    case TimeErrorKind::Invalid: return "invalid";
    case TimeErrorKind::TooShort: return "too_short";
    case TimeErrorKind::TooLong: return "too_long";
    case TimeErrorKind::BadFormat: return "bad_format";
  }
  return "invalid";
}

std::string_view time_error_text(TimeErrorKind kind) {
  switch (kind) {
    case TimeErrorKind::OutOfRange: return "input is out of range";
    case TimeErrorKind::Impossible: return "no possible date and time matching input";
    case TimeErrorKind::NotEnough: return "input is not enough for unique date and time";
    case TimeErrorKind::Invalid: return "input contains invalid characters";
    case TimeErrorKind::TooShort: return "premature end of input";
    case TimeErrorKind::TooLong: return "trailing input";
    case TimeErrorKind::BadFormat: return "bad or unsupported format string";
  }
  return "input contains invalid characters";
}

// Counts days from 1970-01-01 with years that start in March, so a leap day comes last and shifts
// no later month. Eras of 400 years have 146097 days each. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0. Whether the date exists is
// not checked here.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The fraction 153/5 reproduces the month lengths from March on: 0, 31, 61 and 92 days come
  // before months 0 to 3.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& out_year, unsigned& out_month, unsigned& out_day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 is 145999, giving year 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  out_day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  out_month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  out_year = yoe + era * 400 + (out_month <= 2 ? 1 : 0);
}

UtcTime UtcTime::from_unix_millis(std::int64_t ms) {
  // Flooring keeps the remainder at 0 to 999, so nanos never go negative: -1 ms is second -1 with
  // 999000000.
  const std::int64_t s = floor_div(ms, 1000);
  return UtcTime{s, static_cast<std::uint32_t>((ms - s * 1000) * 1'000'000)};
}

std::int64_t UtcTime::unix_millis() const {
  // A leap second is capped at its last nanosecond; otherwise 1250000000 would add 1250 ms and run
  // into the next second.
  const std::uint32_t within = nanos >= kNanosPerSecond ? kNanosPerSecond - 1 : nanos;
  return seconds * 1000 + within / 1'000'000;
}

UtcTime utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Result<UtcTime, TimeError> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  ORVIM_TRY_SET(f.year, c.number(4, 4), 0, 9999);
  ORVIM_TRY(c.expect('-'));
  ORVIM_TRY_SET(f.month, c.number(2, 2), 1, 12);
  ORVIM_TRY(c.expect('-'));
  ORVIM_TRY_SET(f.day, c.number(2, 2), 1, 31);
  ORVIM_TRY(date_time_separator(c));
  ORVIM_TRY_SET(f.hour, c.number(2, 2), 0, 23);
  ORVIM_TRY(c.expect(':'));
  ORVIM_TRY_SET(f.minute, c.number(2, 2), 0, 59);
  ORVIM_TRY(c.expect(':'));
  ORVIM_TRY_SET(f.second, c.number(2, 2), 0, 60);
  if (c.peek() == '.') {
    c.advance(1);
    ORVIM_TRY_SET(f.nanos, c.fraction(), 0, kNanosPerSecond - 1);
  }
  auto offset = zone_offset(c, /*lenient_colon=*/false);
  if (!offset) return Fail(offset.error());
  // The offset field tops out at 23:59 in this grammar.
  if (*offset < -(23 * 3600 + 59 * 60) || *offset > 23 * 3600 + 59 * 60) return fail(TimeErrorKind::OutOfRange);
  f.offset_seconds = *offset;
  // Leftover text is refused before the date is resolved, so 2026-02-29 with extra text after Z is
  // TooLong rather than OutOfRange.
  if (!c.empty()) return fail(TimeErrorKind::TooLong);
  return resolve(f);
}

Result<UtcTime, TimeError> parse_rfc3339_lenient(std::string_view text) {
  Cursor c{text};
  Fields f;
  // Year: up to four digits, or any number of digits after an explicit sign.
  c.skip_whitespace();
  if (c.peek() == '-' || c.peek() == '+') {
    const bool negative = c.peek() == '-';
    c.advance(1);
    // The digit count is open, but `number` refuses a value above int64, so negating it below
    // cannot overflow.
    auto v = c.number(1, std::numeric_limits<std::size_t>::max());
    if (!v) return Fail(v.error());
    f.year = negative ? -*v : *v;
  } else {
    auto v = c.number(1, 4);
    if (!v) return Fail(v.error());
    f.year = *v;
  }
  if (f.year < kMinYear || f.year > kMaxYear) return fail(TimeErrorKind::OutOfRange);
  auto field = [&](std::int64_t& out, std::int64_t lo, std::int64_t hi) -> Result<void, TimeError> {
    c.skip_whitespace();
    auto v = c.number(1, 2);
    if (!v) return Fail(v.error());
    return set_range(out, *v, lo, hi);
  };
  auto literal = [&](char ch) -> Result<void, TimeError> {
    c.skip_whitespace();
    return c.expect(ch);
  };
  ORVIM_TRY(literal('-'));
  ORVIM_TRY(field(f.month, 1, 12));
  ORVIM_TRY(literal('-'));
  ORVIM_TRY(field(f.day, 1, 31));
  // Whitespace is not skipped here, since a space is itself a valid separator and would be lost.
  ORVIM_TRY(date_time_separator(c));
  ORVIM_TRY(field(f.hour, 0, 23));
  ORVIM_TRY(literal(':'));
  ORVIM_TRY(field(f.minute, 0, 59));
  ORVIM_TRY(literal(':'));
  ORVIM_TRY(field(f.second, 0, 60));
  if (c.peek() == '.') {
    c.advance(1);
    ORVIM_TRY_SET(f.nanos, c.fraction(), 0, kNanosPerSecond - 1);
  }
  c.skip_whitespace();
  // Setting bit 0x20 folds ASCII case. This is tried first because `zone_offset` would refuse U as
  // Invalid.
  if (c.s.size() >= 3 && (c.s[0] | 0x20) == 'u' && (c.s[1] | 0x20) == 't' && (c.s[2] | 0x20) == 'c') {
    c.advance(3);
    f.offset_seconds = 0;
  } else {
    auto offset = zone_offset(c, /*lenient_colon=*/true);
    if (!offset) return Fail(offset.error());
    f.offset_seconds = *offset;
  }
  c.skip_whitespace();
  if (!c.empty()) return fail(TimeErrorKind::TooLong);
  return resolve(f);
}

std::string format_rfc3339(UtcTime t, FracDigits digits, UtcSuffix suffix) {
  std::uint32_t nanos = t.nanos;
  std::int64_t secs = t.seconds;
  const std::int64_t days = floor_div(secs, 86400);
  // Floored days keep this in 0 to 86399 before 1970 too: second -1 is day -1, second 86399.
  std::int64_t sod = secs - days * 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  unsigned hour = static_cast<unsigned>(sod / 3600), minute = static_cast<unsigned>(sod / 60 % 60),
           second = static_cast<unsigned>(sod % 60);
  if (nanos >= kNanosPerSecond) {  // leap second: written as second 60
    nanos -= kNanosPerSecond;
    second += 1;
  }
  std::string out;
  out.reserve(40);
  if (year >= 0 && year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  } else {
    // The width of five includes the sign: year -1 prints as -0001 and 12026 as +12026. The sign
    // is what lets the lenient reader take more than four digits.
    fmt::format_to(std::back_inserter(out), "{:+05}", year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, hour, minute, second);
  // The enumerators' values double as digit counts, so those other than Auto must lie within 0 to
  // 9, the range of the table below.
  int n = static_cast<int>(digits);
  if (digits == FracDigits::Auto) {
    n = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
  }
  if (n > 0) {
    static constexpr std::array<std::uint32_t, 10> kDiv = {1000000000, 100000000, 10000000, 1000000, 100000,
                                                           10000,      1000,      100,      10,      1};
    // Cuts rather than rounds: with n = 3, 123456789 / 1000000 gives 123. Zero padding to n keeps
    // leading zeros, so 1 with n = 9 prints as 000000001.
    fmt::format_to(std::back_inserter(out), ".{:0{}}", nanos / kDiv[static_cast<std::size_t>(n)], n);
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

// Picks the largest unit with a nonzero whole part, seconds at most. `nanos` must be below
// 1000000000 when seconds are given, as the fraction must fit its width of nine.
std::string debug_duration(std::uint64_t seconds, std::uint32_t nanos) {
  auto trimmed = [](std::uint64_t whole, std::uint64_t frac, int width, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros the number lost: for 2 s and 1 ns the fraction 1 is padded to
      // 000000001, hence 2.000000001s.
      f.insert(0, static_cast<std::size_t>(width) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (seconds > 0) return trimmed(seconds, nanos, 9, "s");
  if (nanos >= 1000000) return trimmed(nanos / 1000000, nanos % 1000000, 6, "ms");
  if (nanos >= 1000) return trimmed(nanos / 1000, nanos % 1000, 3, "\u00b5s");
  return std::to_string(nanos) + "ns";
}

}  // namespace orvim
