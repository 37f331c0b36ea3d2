/*
 * Checks the two RFC 3339 readers, the formatter, the UtcTime helpers and the duration printer
 * against exact values. Tables pair an input with the instant, error kind or text it must produce.
 * The strict reader is the reference: what it accepts the lenient one must read identically, and
 * the lenient-only forms must be refused by it. A seeded random round trip and a sweep over day
 * numbers then cover values the tables do not list. The tests share no state, so their order does
 * not matter.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvim {
namespace {

// 2026-03-01T08:00:00Z
constexpr std::int64_t kMar1At8 = 1772352000;

// Shared by the strict and the lenient table. `nanos` goes past 999999999 for a leap second, which
// is stored as second 59 plus an extra billion.
struct Accept {
  std::string text;
  std::int64_t seconds;
  std::uint32_t nanos;
};

TEST(Rfc3339, StrictAcceptsAndConvertsToUtc) {
  // An offset is subtracted: 01:01 at +23:59 lands on 01:02 of the day before. Instants before
  // 1970 count nanos forward from the floored second, so 23:59:59.999 is -1 plus 999000000. Second
  // 60 with .250 becomes 1483228799 with 1250000000.
  const std::vector<Accept> cases = {
      {"2026-03-01T10:00:00+02:00", kMar1At8, 0},
      {"2026-03-01T08:00:00Z", kMar1At8, 0},
      {"2026-03-01t08:00:00z", kMar1At8, 0},
      {"2026-03-01 08:00:00Z", kMar1At8, 0},
      {"2026-03-01T07:30:00-00:30", kMar1At8, 0},
      {"2026-03-01T07:00:00\xe2\x88\x92" "01:00", kMar1At8, 0},  // U+2212 minus sign
      {"2026-03-01T08:00:00.123456789Z", kMar1At8, 123456789},
      {"2026-03-01T08:00:00.5Z", kMar1At8, 500000000},
      {"2026-03-01T08:00:00.1234567899999Z", kMar1At8, 123456789},  // digits past nine ignored
      {"2026-03-01T01:01:00+23:59", 1772240520, 0},  // 2026-02-28T01:02:00Z
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.999Z", -1, 999000000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2016-12-31T23:59:60.250Z", 1483228799, 1250000000},  // leap second
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->seconds, c.seconds);
    EXPECT_EQ(r->nanos, c.nanos);
    // The lenient reader accepts everything the strict one does, identically.
    auto l = parse_rfc3339_lenient(c.text);
    ASSERT_TRUE(l.has_value()) << l.error().message;
    EXPECT_EQ(*l, *r);
  }
}

struct Refuse {
  std::string text;
  TimeErrorKind strict;
  std::optional<TimeErrorKind> lenient;  // none: the lenient reader accepts the text
};

TEST(Rfc3339, RefusalsCarryTheParserMessages) {
  using K = TimeErrorKind;
  // Fields are checked left to right and the first fault decides the kind. A day the month lacks,
  // such as 2026-02-29, passes the 1 to 31 check and is refused only once the whole text is read.
  const std::vector<Refuse> cases = {
      {"", K::TooShort, K::TooShort},
      {"2026-03-01T10:00:00", K::TooShort, K::TooShort},  // no offset
      {"2026-03-01", K::TooShort, K::TooShort},
      {"2026-03-01T10:00:00.", K::TooShort, K::TooShort},
      {"2026-03-01T10:00:00+02", K::TooShort, K::TooShort},
      {"2026-03-01T10:00:00+0", K::TooShort, K::TooShort},
      {"2026-03-01T10:00:00Zx", K::TooLong, K::TooLong},
      {"2026-03-01T10:00:00Z ", K::TooLong, std::nullopt},
      {"2026-03-01T10:00:00.Z", K::Invalid, K::Invalid},
      {"2026-03-01X10:00:00Z", K::Invalid, K::Invalid},
      {"2026/03/01T10:00:00Z", K::Invalid, K::Invalid},
      {"abcd-03-01T10:00:00Z", K::Invalid, K::Invalid},
      {"2026-03-01T10:00:00+02:0x", K::Invalid, K::Invalid},
      {"2026-03-01T10:00:00 UTC", K::Invalid, std::nullopt},
      {"2026-3-01T10:00:00Z", K::Invalid, std::nullopt},
      {"2026-13-01T10:00:00Z", K::OutOfRange, K::OutOfRange},
      {"2026-00-01T10:00:00Z", K::OutOfRange, K::OutOfRange},
      {"2026-02-29T10:00:00Z", K::OutOfRange, K::OutOfRange},
      {"2026-04-31T10:00:00Z", K::OutOfRange, K::OutOfRange},
      {"2026-03-01T24:00:00Z", K::OutOfRange, K::OutOfRange},
      {"2026-03-01T10:60:00Z", K::OutOfRange, K::OutOfRange},
      {"2026-03-01T10:00:61Z", K::OutOfRange, K::OutOfRange},
      {"2026-03-01T10:00:00+02:60", K::OutOfRange, K::OutOfRange},
      {"2026-03-01T10:00:00+24:00", K::OutOfRange, K::OutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_rfc3339(c.text);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, c.strict);
    EXPECT_EQ(s.error().message, time_error_text(c.strict));
    auto l = parse_rfc3339_lenient(c.text);
    EXPECT_EQ(l.has_value(), !c.lenient.has_value());
    // A wrong verdict was already reported above and the loop goes on, so the kind is compared
    // only when there is an error to read.
    if (c.lenient && !l) {
      EXPECT_EQ(l.error().kind, *c.lenient);
    }
  }
  // The loop compares messages with the function's own output, so the literal texts are pinned
  // here.
  EXPECT_EQ(time_error_text(TimeErrorKind::TooShort), "premature end of input");
  EXPECT_EQ(time_error_text(TimeErrorKind::Invalid), "input contains invalid characters");
  EXPECT_EQ(time_error_text(TimeErrorKind::TooLong), "trailing input");
  EXPECT_EQ(time_error_text(TimeErrorKind::OutOfRange), "input is out of range");
}

TEST(Rfc3339, LenientFormsOfPeerRecords) {
  const std::vector<Accept> cases = {
      {"2026-03-01T08:00:00 UTC", kMar1At8, 0},
      {"2026-03-01T08:00:00utc", kMar1At8, 0},
      {"2026-03-01T08:00:00 Z", kMar1At8, 0},
      {"2026-03-01T10:00:00 +02:00  \n", kMar1At8, 0},
      {"2026-03-01T10:00:00+0200", kMar1At8, 0},
      {"2026-03-01T10:00:00+02 00", kMar1At8, 0},
      {"2026-3-1T8:0:0Z", kMar1At8, 0},
      {" 2026 - 03 - 01T 08 : 00 : 00Z", kMar1At8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339_lenient(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->seconds, c.seconds);
    EXPECT_FALSE(parse_rfc3339(c.text).has_value());
  }
  // An explicit sign allows years beyond four digits.
  auto big = parse_rfc3339_lenient("+12026-01-01T00:00:00Z");
  ASSERT_TRUE(big);
  EXPECT_EQ(format_rfc3339(*big), "+12026-01-01T00:00:00Z");
  EXPECT_EQ(parse_rfc3339_lenient("+999999-01-01T00:00:00Z").error().kind, TimeErrorKind::OutOfRange);
  // 25 hours pass the digit check and come to 90000 seconds, over the limit of one day.
  EXPECT_EQ(parse_rfc3339_lenient("2026-03-01T10:00:00+25:00").error().kind, TimeErrorKind::OutOfRange);
  // Two letters are too few for the UTC suffix, so U is read as the start of an offset and
  // refused.
  EXPECT_EQ(parse_rfc3339_lenient("2026-03-01T10:00:00 UT").error().kind, TimeErrorKind::Invalid);
}

TEST(Rfc3339, FormatsFractionDigitsAndSuffix) {
  struct F {
    UtcTime t;
    FracDigits digits;
    UtcSuffix suffix;
    std::string want;
  };
  // Auto writes the fewest of 0, 3, 6 or 9 digits that lose nothing, so 120000000 prints as .120
  // and 1 as nine digits. A fixed width cuts without rounding: 123456789 as Millis is .123. Years
  // outside 0 to 9999 carry a sign.
  const std::vector<F> cases = {
      {{kMar1At8, 0}, FracDigits::Auto, UtcSuffix::Z, "2026-03-01T08:00:00Z"},
      {{kMar1At8, 120000000}, FracDigits::Auto, UtcSuffix::Z, "2026-03-01T08:00:00.120Z"},
      {{kMar1At8, 123456000}, FracDigits::Auto, UtcSuffix::PlusZero, "2026-03-01T08:00:00.123456+00:00"},
      {{kMar1At8, 123456789}, FracDigits::Auto, UtcSuffix::Z, "2026-03-01T08:00:00.123456789Z"},
      {{kMar1At8, 1}, FracDigits::Auto, UtcSuffix::Z, "2026-03-01T08:00:00.000000001Z"},
      {{kMar1At8, 0}, FracDigits::Micros, UtcSuffix::Z, "2026-03-01T08:00:00.000000Z"},
      {{kMar1At8, 123456789}, FracDigits::Millis, UtcSuffix::Z, "2026-03-01T08:00:00.123Z"},
      {{kMar1At8, 123456789}, FracDigits::Secs, UtcSuffix::PlusZero, "2026-03-01T08:00:00+00:00"},
      {{1483228799, 1250000000}, FracDigits::Auto, UtcSuffix::Z, "2016-12-31T23:59:60.250Z"},
      {UtcTime::from_unix_millis(-500), FracDigits::Auto, UtcSuffix::Z, "1969-12-31T23:59:59.500Z"},
      {{-62167219201, 0}, FracDigits::Auto, UtcSuffix::Z, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.digits, c.suffix), c.want);
  }
}

TEST(Rfc3339, FormatThenParseIsIdentity) {
  std::mt19937_64 rng(7);
  // The bounds are the first second of year 0 and the last of year 9999, the whole span of
  // four-digit years the strict reader takes.
  std::uniform_int_distribution<std::int64_t> secs(-62167219200, 253402300799);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999999999);
  for (int i = 0; i < 2000; ++i) {
    // Every fourth value is a whole second, which a random draw of nanos would hardly ever give.
    const UtcTime t{secs(rng), i % 4 == 0 ? 0u : nanos(rng)};
    const std::string text = format_rfc3339(t, FracDigits::Nanos);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
    EXPECT_EQ(*parse_rfc3339(format_rfc3339(t)), t);
  }
}

TEST(UtcTime, MillisecondsAndCivilDays) {
  EXPECT_EQ(UtcTime::from_unix_millis(1234).seconds, 1);
  EXPECT_EQ(UtcTime::from_unix_millis(1234).nanos, 234000000u);
  EXPECT_EQ(UtcTime::from_unix_millis(-1).seconds, -1);
  // Floored seconds make this work: -1 ms is second -1 plus 999 ms, and -1000 + 999 is -1 again.
  EXPECT_EQ(UtcTime::from_unix_millis(-1).unix_millis(), -1);
  // The extra billion of a leap second is capped at 999 ms, so the result stays inside second
  // 1483228799.
  EXPECT_EQ((UtcTime{1483228799, 1250000000}).unix_millis(), 1483228799999);
  // 800000 days reach about 2190 years either side of 1970, so years below zero are covered too.
  for (std::int64_t d = -800000; d <= 800000; d += 997) {
    std::int64_t y;
    unsigned m, day;
    civil_from_days(d, y, m, day);
    ASSERT_EQ(days_from_civil(y, m, day), d);
  }
  // A leap second sorts between :59 and the next minute.
  EXPECT_LT((UtcTime{1483228799, 999999999}), (UtcTime{1483228799, 1000000000}));
  EXPECT_LT((UtcTime{1483228799, 1999999999}), (UtcTime{1483228800, 0}));
}

}  // namespace
// Seconds are the largest unit, so a minute stays 60s, and trailing zeros of the fraction are
// dropped.
TEST(DebugDuration, LargestUnitWithSignificantFraction) {
  const struct {
    std::uint64_t s;
    std::uint32_t ns;
    const char* text;
  } cases[] = {
      {60, 0, "60s"},          {1, 500'000'000, "1.5s"}, {0, 250'000'000, "250ms"}, {0, 143'512'000, "143.512ms"},
      {0, 3'000, "3\u00b5s"}, {0, 1'500, "1.5\u00b5s"}, {0, 7, "7ns"},              {0, 0, "0ns"},
      {2, 1, "2.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(c.s, c.ns), c.text) << c.text;
}

}  // namespace orvim
