/*
 * Pins the exact bytes that JSON values are canonicalized to for signing, and the rules that
 * timestamps, hex strings and signing times must meet. The first group parses text and writes it
 * back in the Python json.dumps style, which keeps number spellings and escapes non-ASCII, with a
 * short comparison against the RFC 8785 form. The second group walks parsed documents and compares
 * complete error texts, so a reworded diagnostic fails here as surely as a changed rule. The small
 * helpers at the head of each group turn text into values and results into strings.
 */
#include "persist/verify/canonical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist {
namespace {

// Despite the name, a parse failure is recorded without stopping the test, and a default Value is
// returned so that the caller can go on to its own comparison.
json::Value parse_or_die(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : json::Value();
}

// The result is dereferenced unchecked, so the text must be one this canonicalizer accepts; tests
// that expect a refusal call a canonicalizer directly.
std::string canon(std::string_view text) { return *PythonJsonDumpsCanonicalizer().canonicalize_value(parse_or_die(text)); }

TEST(PersistCanonical, SortsKeysBytewiseWithoutWhitespace) {
  EXPECT_EQ(canon("{ \"b\" : 1 ,\n \"a\" : [ true , null , \"x\" ] }"), "{\"a\":[true,null,\"x\"],\"b\":1}");
  EXPECT_EQ(canon("{\"a\":[true,null,\"x\"],\"b\":1}"), canon("{\"b\":1,\"a\":[true,null,\"x\"]}"));
  // Order follows the raw UTF-8 bytes of the keys: the empty key, then B (0x42), a (0x61), aa
  // after its own prefix, and last é, whose first byte is 0xC3. Sorting happens on the unescaped
  // key; its escaped spelling would start with a backslash (0x5C) and land between B and a.
  EXPECT_EQ(canon("{\"a\":1,\"B\":2,\"\xC3\xA9\":3,\"aa\":4,\"\":5}"),
            "{\"\":5,\"B\":2,\"a\":1,\"aa\":4,\"\\u00e9\":3}");
  EXPECT_EQ(canon("{\"z\":{\"y\":[{\"b\":0,\"a\":0}],\"x\":{}}}"), "{\"z\":{\"x\":{},\"y\":[{\"a\":0,\"b\":0}]}}");
  EXPECT_EQ(canon("{}"), "{}");
  EXPECT_EQ(canon("[]"), "[]");
  // Supplementary characters sort by code point here (unlike RFC 8785).
  EXPECT_EQ(canon("{\"\\ufb33\":1,\"\\ud83d\\ude00\":2}"), "{\"\\ufb33\":1,\"\\ud83d\\ude00\":2}");
}

TEST(PersistCanonical, EscapesEverythingOutsidePrintableAscii) {
  EXPECT_EQ(canon("\"\\\"\\\\\\t\\u001f\\u007f\\u00e9\\ud83d\\ude00\""),
            "\"\\\"\\\\\\t\\u001f\\u007f\\u00e9\\ud83d\\ude00\"");
  EXPECT_EQ(canon("\"/<>~ \""), "\"/<>~ \"");
  EXPECT_EQ(canon("\"\\b\\f\\n\\r\\u0000\""), "\"\\b\\f\\n\\r\\u0000\"");
  // U+FFFF fits one escape. U+10FFFF needs a surrogate pair: less 0x10000 it is 0xFFFFF, whose
  // upper and lower ten bits are both 0x3FF, giving 0xD800 + 0x3FF = 0xDBFF and 0xDC00 + 0x3FF =
  // 0xDFFF.
  EXPECT_EQ(canon("\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""), "\"\\uffff\\udbff\\udfff\"");
  std::string out;
  // The literal is split because \xFF followed directly by b would be read as one longer hex
  // escape. The stray byte 0xFF is not UTF-8 and comes out as the replacement character U+FFFD.
  write_canonical_json_string(out, std::string_view("a\xFF" "b", 3));  // never from the reader
  EXPECT_EQ(out, "\"a\\ufffdb\"");
  // The output never holds a byte outside 0x20..0x7E.
  std::string all;
  // Covers 1 to 0x7F; NUL has its own case above. The characters appended next take two, three and
  // four bytes in UTF-8.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string w;
  write_canonical_json_string(w, all);
  // Works whether char is signed or not: a byte of 0x80 or more is either negative or above 0x7E,
  // and fails in both cases.
  for (char c : w) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
}

// Plain text is copied eight bytes at a time: a byte that needs escaping
// is found at every offset of a word and across word boundaries, and the
// bytes either side of the printable range (0x1F, 0x7F) and at its edges
// (0x20, 0x7E) land where they should.
TEST(PersistCanonical, EscapesAreFoundAtEveryOffsetOfALongString) {
  // The characters !, #, [ and ] are the direct neighbours of the quote (0x22) and the backslash
  // (0x5C), so a word-wide comparison that is off by one would show. NUL is built with a count
  // because a plain literal would end at it and be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1F", "\\u001f"}, {"\x7F", "\\u007f"}, {std::string(1, '\0'), "\\u0000"},
      {"\n", "\\n"},  {"\xC3\xA9", "\\u00e9"}, {" ", " "}, {"~", "~"}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}};
  for (const auto& [in, escaped] : cases) {
    // With 19 filler bytes split around the input, offsets 0 to 19 cover each position of an
    // eight-byte word at least twice and cross two word boundaries.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(19 - at, 'z');
      std::string out;
      write_canonical_json_string(out, before + in + after);
      EXPECT_EQ(out, "\"" + before + escaped + after + "\"") << "at " << at << " of " << escaped;
    }
  }
}

// Parsed numbers keep their digits and are not passed through a double, so 1e400 and a 21-digit
// integer survive. Only two things are normalized: the exponent becomes a lowercase e with an
// explicit sign (1E5 gives 1e+5), and the integer -0 loses its sign, while -0.0 keeps it.
TEST(PersistCanonical, NumbersKeepTheirSpelling) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.0", "1.0"},     {"10.50", "10.50"},   {"0.10", "0.10"},     {"-0", "0"},
      {"-0.0", "-0.0"},   {"1E+2", "1e+2"},     {"1E5", "1e+5"},      {"1.5E+02", "1.5e+02"},
      {"2e-3", "2e-3"},   {"1e400", "1e+400"},  {"123456789012345678901", "123456789012345678901"},
      {"-12", "-12"},     {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
  // Numbers built from program values.
  std::string b;
  // Values made from a double have no source spelling, so the writer picks one. The pairs sit on
  // its limits: 1e15 is written out with .0 but 1e16 takes an exponent, and 0.00001 is written out
  // but 0.000001 becomes 1e-6. Infinity has no JSON form and is written as null.
  json::Value built = json::Value::array(
      {json::Value::from_double(1.0), json::Value::from_double(100.0), json::Value::from_double(0.1),
       json::Value::from_double(-0.0), json::Value::from_double(1e16), json::Value::from_double(1e15),
       json::Value::from_double(0.00001), json::Value::from_double(0.000001), json::Value::from_i64(-7),
       json::Value::from_double(1.0 / 0.0)});
  write_canonical_json_value(b, built);
  EXPECT_EQ(b, "[1.0,100.0,0.1,-0.0,1e+16,1000000000000000.0,0.00001,1e-6,-7,null]");
}

TEST(PersistCanonical, EnvelopeSigningBytesDropTopLevelSignatures) {
  // Only the outermost signature and signature_pqc go. The signature inside body is signed content
  // and stays, and in_reply_to stays although it is null, since dropping a null member would
  // change the signed bytes.
  const char* signed_env =
      "{\"signature\":\"c2ln\",\"body\":{\"inner\":{\"signature\":\"x\"}},\"nonce\":\"n\",\"signature_pqc\":null,"
      "\"in_reply_to\":null}";
  const char* bare = "{\"nonce\":\"n\",\"in_reply_to\":null,\"body\":{\"inner\":{\"signature\":\"x\"}}}";
  auto a = canonicalize_envelope_for_signing(parse_or_die(signed_env));
  auto b = canonicalize_envelope_for_signing(parse_or_die(bare));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, "{\"body\":{\"inner\":{\"signature\":\"x\"}},\"in_reply_to\":null,\"nonce\":\"n\"}");
  // A value that is not an object has no top-level members to drop, so it is canonicalized whole,
  // even with a signature member one level down.
  EXPECT_EQ(*canonicalize_envelope_for_signing(parse_or_die("[{\"signature\":1}]")), "[{\"signature\":1}]");
  EXPECT_EQ(*canonicalize_envelope_for_signing(parse_or_die("\"signature\"")), "\"signature\"");
}

TEST(PersistCanonical, Rfc8785CanonicalizerWrapsWriterFailure) {
  Rfc8785Canonicalizer jcs;
  EXPECT_EQ(*jcs.canonicalize_value(parse_or_die("{\"b\":1.50,\"a\":\"\xC3\xA9\"}")), "{\"a\":\"\xC3\xA9\",\"b\":1.5}");
  // This form rewrites numbers through a double, as 1.50 becoming 1.5 shows; 1e999 does not fit
  // one, so it is an error here, while the other canonicalizer below keeps it as text.
  auto r = jcs.canonicalize_value(parse_or_die("[1e999]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "verify_canonicalization_internal");
  EXPECT_EQ(r.error().detail, "jcs (rfc 8785): Integrity check error: JCS canonicalization failed: invalid float value");
  // Binding the temporary to a const reference keeps it alive to the end of the test, and the call
  // goes through the Canonicalizer interface.
  const Canonicalizer& any = PythonJsonDumpsCanonicalizer();
  EXPECT_EQ(*any.canonicalize_value(parse_or_die("[1e999]")), "[1e+999]");
}

UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// Folds a result into one string, either OK or the code and message, so a single comparison checks
// both. The clock is an argument, noon by default, which keeps the freshness cases independent of
// the real time.
std::string validation(std::string_view doc, std::string_view now = "2026-03-01T12:00:00.000Z") {
  auto r = validate_canonical_value(parse_or_die(doc), at(now));
  if (r) return "OK";
  return std::string(r.error().code()) + ": " + r.error().message();
}

TEST(CanonicalValueRules, TimestampShape) {
  EXPECT_TRUE(check_canonical_timestamp("2026-03-01T12:00:00.000Z"));
  // Each text fails a different check or fails it differently. The last five have their fault past
  // the length test except the 25-character one, so length must be right before the Z, the dot at
  // index 19, the fraction digits and finally the calendar are judged.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"2026-03-01T12:00:00Z", "length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"2026-03-01T12:00:00.000+00:00", "length 29 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"2026-03-01T12:00:00.000z",
       "trailing character is not literal uppercase 'Z' (QJT \xC2\xA7" "0.5 forbids '+00:00' and 'z')"},
      {"2026-03-01T12:00:00.0000Z", "length 25 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"2026-03-01T12:00:00,000Z", "expected '.' at position 19 (3 fractional digits required)"},
      {"2026-03-01T12:00:00.0a0Z", "non-digit at fractional position 21"},
      {"2026-02-30T12:00:00.000Z", "RFC3339 parse failed (invalid calendar values?)"},
  };
  for (const auto& c : cases) {
    auto r = check_canonical_timestamp(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, CanonicalValidationErrorKind::Timestamp);
    EXPECT_EQ(r.error().reason, c.reason) << c.text;
  }
  EXPECT_EQ(validation("{\"created_at\":\"2026-03-01\"}"),
            "canonicalization_timestamp: QJT \xC2\xA7" "0.5 invalid datetime: \"2026-03-01\" \xE2\x80\x94 length 10 != 24 "
            "(expected YYYY-MM-DDTHH:MM:SS.sssZ)");
}

TEST(CanonicalValueRules, SignedAtFreshness) {
  EXPECT_EQ(validation("{\"signed_at\":\"2026-03-01T12:05:00.000Z\"}"), "OK");
  // The allowance is 300 seconds inclusive and is compared with fractions: here the gap is 300.001
  // s, so it is refused, yet the message prints whole seconds and says 300s.
  EXPECT_EQ(validation("{\"signed_at\":\"2026-03-01T12:05:00.000Z\"}", "2026-03-01T11:59:59.999Z"),
            "signed_at_in_future: QJT \xC2\xA7" "0.7 signed_at in future: \"2026-03-01T12:05:00.000Z\" (300s ahead of now)");
  EXPECT_EQ(validation("{\"signed_at\":\"2026-03-01T12:05:01.000Z\"}"),
            "signed_at_in_future: QJT \xC2\xA7" "0.7 signed_at in future: \"2026-03-01T12:05:01.000Z\" (301s ahead of now)");
  // There is no lower limit: a signing time decades in the past is accepted.
  EXPECT_EQ(validation("{\"signed_at\":\"1999-03-01T12:05:00.000Z\"}"), "OK");
  auto r = check_signed_at_not_future("yesterday", at("2026-03-01T12:00:00Z"), 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CanonicalValidationErrorKind::Timestamp);
  EXPECT_EQ(r.error().reason.rfind("RFC3339 parse failed: ", 0), 0u);
}

TEST(CanonicalValueRules, HexAndWalk) {
  EXPECT_EQ(validation("{\"payload_hex\":\"0A\"}"),
            "canonicalization_hex: QJT \xC2\xA7" "0.6 invalid hex: \"0A\" \xE2\x80\x94 uppercase digit 'A' at position 1 "
            "(QJT \xC2\xA7" "0.6: hex MUST be lowercase)");
  // In the quoted value a combining mark is written as its code point, so it
  // cannot attach to the quote before it; other letters stay as they are.
  EXPECT_EQ(validation("{\"x_hex\":\"\xCC\x81\xC3\xA9\"}"),
            "canonicalization_hex: QJT \xC2\xA7" "0.6 invalid hex: \"\\u{301}\xC3\xA9\" \xE2\x80\x94 non-hex "
            "character '\xC3\x8C' at position 0");
  auto g = check_lowercase_hex("0g");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().reason, "non-hex character 'g' at position 1");
  EXPECT_EQ(check_lowercase_hex("a'").error().reason, "non-hex character '\\'' at position 1");
  // A byte of a multi-byte character shows as the character of that byte's
  // code point: 0xC3 of "é" reads 'Ã'.
  EXPECT_EQ(check_lowercase_hex("\xC3\xA9").error().reason, "non-hex character '\xC3\x83' at position 0");
  EXPECT_EQ(check_lowercase_hex("abc").error().reason, "odd hex length 3 (not a whole-byte sequence)");
  EXPECT_TRUE(check_lowercase_hex(""));
  // Under signature, QUJD has letters outside the hex digits and passes, whereas ABCD consists of
  // uppercase hex digits and is refused. The same ABCD in an array under hash is not checked.
  EXPECT_EQ(validation("{\"signature\":\"QUJD\"}"), "OK");
  EXPECT_NE(validation("{\"signature\":\"ABCD\"}"), "OK");
  EXPECT_EQ(validation("{\"hash\":[\"ABCD\"]}"), "OK");
  EXPECT_EQ(validation("{\"valid_to\":5}"), "OK");
  // The bare suffixes count as matches. The timestamp error comes first because _at sorts before
  // _hex, although _hex is written first. The substr lengths, 26 and 20, are those of the two
  // codes.
  EXPECT_EQ(validation("{\"_hex\":\"XYZ\",\"_at\":\"x\"}").substr(0, 26), "canonicalization_timestamp");
  EXPECT_EQ(validation("{\"a\":{\"b\":[{\"c_hex\":\"0F\"}]}}").substr(0, 20), "canonicalization_hex");
  // Members are checked in key order: "a_hex" before "b_at".
  EXPECT_EQ(validation("{\"b_at\":\"x\",\"a_hex\":\"Z\"}").substr(0, 20), "canonicalization_hex");
}

TEST(CanonicalValueRules, ShortensLongValues) {
  EXPECT_EQ(shorten_for_diagnostic(std::string(128, 'a')), std::string(128, 'a'));
  // The limit counts the kept text only; the ellipsis is added on top of it.
  EXPECT_EQ(shorten_for_diagnostic(std::string(200, 'a')), std::string(128, 'a') + "\xE2\x80\xA6");
  // Long in bytes only (at most 128 characters): the first 128 bytes, never
  // a split character.
  std::string wide, wide_cut;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // 200 bytes, 100 characters
  for (int i = 0; i < 64; ++i) wide_cut += "\xC3\xA9";
  EXPECT_EQ(shorten_for_diagnostic(wide), wide_cut + "\xE2\x80\xA6");
  std::string euros, euros_cut;
  for (int i = 0; i < 50; ++i) euros += "\xE2\x82\xAC";  // 150 bytes; byte 128 inside the 43rd
  // 42 euro signs take 126 bytes and a 43rd would end at 129, so the cut falls back to 126.
  for (int i = 0; i < 42; ++i) euros_cut += "\xE2\x82\xAC";
  EXPECT_EQ(shorten_for_diagnostic(euros), euros_cut + "\xE2\x80\xA6");
  // More than 128 characters, some of them wide: the first 128 characters.
  std::string mixed = wide + std::string(40, 'b');  // 140 characters
  // The 100 two-byte characters leave room for 28 of the 40 b's. Counting bytes here would cut
  // inside the wide part.
  EXPECT_EQ(shorten_for_diagnostic(mixed), wide + std::string(28, 'b') + "\xE2\x80\xA6");
  auto r = check_lowercase_hex(std::string(200, 'G'));
  ASSERT_FALSE(r);
  // The error already carries the shortened value, so callers can print it as it is.
  EXPECT_EQ(r.error().value, std::string(128, 'G') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace orvim::persist
