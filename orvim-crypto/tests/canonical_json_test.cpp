/*
 * Checks the canonical JSON writer against RFC 8785 and the key id derivation against fixed
 * values. Most JSON cases go from text through the parser into the canonicaliser and compare the
 * resulting bytes with a literal; the key order and the number formatter are also tested directly,
 * without the parser. The repeated-name cases parse with options that keep duplicates, since the
 * canonicaliser must see both members to choose between them. The cases share no state, so they
 * can run in any order.
 */
#include "orvim-crypto/canonical_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "orvim-crypto/key_id.hpp"

namespace orvim::crypto {
namespace {

// Despite the name nothing aborts: a parse failure is recorded as a test failure and a default
// value is returned, so the remaining cases of the table still run.
json::Value parse_or_die(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : json::Value();
}

// An error becomes a text starting with ERROR, so an unexpected refusal shows up in the comparison
// with its message instead of dereferencing an empty result.
std::string jcs(std::string_view text) {
  auto r = to_jcs_bytes(parse_or_die(text));
  return r ? *r : "ERROR: " + r.error().message();
}

// The worked example of RFC 8785 section 3.2.2.
TEST(Jcs, Rfc8785MainExample) {
  // The backslashes are doubled so that the JSON parser, not the C++ compiler, decodes the
  // escapes. The expected text shows the output rules: U+000F stays an escape in lower-case hex,
  // U+000A takes its short form, and an escaped slash comes out bare.
  const char* input =
      "{\n"
      "  \"numbers\": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],\n"
      "  \"string\": \"\\u20ac$\\u000F\\u000aA'\\u0042\\u0022\\u005c\\\\\\\"\\/\",\n"
      "  \"literals\": [null, true, false]\n"
      "}";
  EXPECT_EQ(jcs(input),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// RFC 8785 section 3.2.3: member order by UTF-16 code units.
TEST(Jcs, SortsMembersByUtf16CodeUnits) {
  // The emoji is what tells the orders apart. U+1F600 is the code unit pair D83D DE00 and D83D is
  // below FB33, so it precedes U+FB33, while in UTF-8 its first byte F0 would put it after EF.
  const char* input =
      "{\"\\u20ac\":\"Euro Sign\",\"\\r\":\"Carriage Return\",\"\\ufb33\":\"Hebrew Letter Dalet With Dagesh\","
      "\"1\":\"One\",\"\\ud83d\\ude00\":\"Emoji: Grinning Face\",\"\\u0080\":\"Control\","
      "\"\\u00f6\":\"Latin Small Letter O With Diaeresis\"}";
  EXPECT_EQ(jcs(input),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
  // A line feed in a name sorts by its code unit 0x0A, not by its escape.
  EXPECT_EQ(jcs("{\"a\":1,\"\\n\":2,\"\\\\\":3}"), "{\"\\n\":2,\"\\\\\":3,\"a\":1}");
  // A prefix sorts first; nested objects are sorted, arrays keep order.
  EXPECT_EQ(jcs("{\"ab\":[{\"z\":1,\"y\":2},3],\"a\":{\"d\":{\"f\":0,\"e\":0}}}"),
            "{\"a\":{\"d\":{\"e\":0,\"f\":0}},\"ab\":[{\"y\":2,\"z\":1},3]}");
  EXPECT_TRUE(utf16_key_less("\xF0\x9F\x98\x80", "\xEF\xAC\xB3"));
  EXPECT_FALSE(utf16_key_less("\xEF\xAC\xB3", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(utf16_key_less("\xED\x9F\xBF", "\xF0\x90\x80\x80"));  // U+D7FF before U+10000
}

TEST(Jcs, RepeatedNameKeepsTheLastValue) {
  json::ReadOptions all;
  // The parser has to pass both members named b through; the canonicaliser is what drops the
  // first.
  all.duplicates = json::DuplicateKeys::keep_all;
  auto v = json::parse("{\"b\":1,\"a\":2,\"b\":3}", all);
  ASSERT_TRUE(v);
  EXPECT_EQ(*to_jcs_bytes(*v), "{\"a\":2,\"b\":3}");
}

// Objects up to 32 members are sorted on the stack, larger ones in a list:
// both in key order, a repeated name keeping its last value.
TEST(Jcs, ObjectsOfEverySizeSortAlike) {
  json::ReadOptions all;
  all.duplicates = json::DuplicateKeys::keep_all;
  // The repeated k100 adds one member to the n distinct ones, so 31 parses to exactly 32 members
  // and 32 to 33, which covers both sides of the limit.
  for (int n : {2, 31, 32, 33, 40}) {
    std::string input = "{";
    // Names are written in descending order so that sorting has work to do, and starting at 100
    // keeps them all at three digits, where text order equals numeric order. For n = 2 the input
    // has k101, k100 and k100 again, and the output is k100 with "last", then k101 with 1.
    for (int i = n - 1; i >= 0; --i) input += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
    input += "\"k100\":\"last\"}";
    std::string expected = "{\"k100\":\"last\"";
    for (int i = 1; i < n; ++i) expected += ",\"k" + std::to_string(100 + i) + "\":" + std::to_string(i);
    expected += "}";
    auto v = json::parse(input, all);
    ASSERT_TRUE(v);
    EXPECT_EQ(*to_jcs_bytes(*v), expected) << n << " members";
  }
}

TEST(Jcs, NumbersFollowEcmaScript) {
  // The table sits on the edges of the format: plain digits up to 1e20 and an exponent from 1e21,
  // plain decimals down to 0.000001 and an exponent at 1e-7. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it rounds to 2^53.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"123.0", "123"},
      {"4.50", "4.5"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"333333333.33333329", "333333333.3333333"},
      {"1e23", "1e+23"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-1.5E-10", "-1.5e-10"},
      {"100", "100"},
      {"-123456789012345", "-123456789012345"},
      {"1e-400", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(jcs(c.in), c.out) << c.in;
  // Parsing succeeds for these and the canonicaliser refuses them, as the magnitude exceeds the
  // largest double. The opposite case, 1e-400, underflows to 0 and is accepted above.
  for (const char* bad : {"1e400", "-1e400", "[1,{\"a\":1e999}]"}) {
    auto r = to_jcs_bytes(parse_or_die(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().detail, "JCS canonicalization failed: invalid float value");
    EXPECT_EQ(r.error().message(), "Integrity check error: JCS canonicalization failed: invalid float value");
  }
}

// RFC 8785 appendix B: IEEE 754 bit patterns and their expected text.
TEST(Jcs, Rfc8785NumberTable) {
  struct Case {
    std::uint64_t bits;
    const char* out;
  } cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  // The double is built from its bits, so the formatter is tested without relying on the decimal
  // parser. Neighbouring patterns, such as the three around 1e+23, need enough digits to stay
  // distinct.
  for (const auto& c : cases) {
    std::string out;
    append_ecmascript_number(std::bit_cast<double>(c.bits), out);
    EXPECT_EQ(out, c.out) << std::hex << c.bits;
    // The text reads back as the same value and canonicalises to itself.
    EXPECT_EQ(jcs(c.out), c.out);
  }
}

TEST(Jcs, StringsAndScalars) {
  EXPECT_EQ(jcs("\"\\u001f\\u007f/\\u00e9\\t\\b\\f\\r\""), "\"\\u001f\x7F/\xC3\xA9\\t\\b\\f\\r\"");
  EXPECT_EQ(jcs("{}"), "{}");
  EXPECT_EQ(jcs("[]"), "[]");
  EXPECT_EQ(jcs("null"), "null");
  EXPECT_EQ(jcs("true"), "true");
  EXPECT_EQ(jcs(" 42 "), "42");
  EXPECT_EQ(jcs("\"x\""), "\"x\"");
  EXPECT_EQ(jcs("[ {\"b\" : 1 , \"a\" : [ ] } ]"), "[{\"a\":[],\"b\":1}]");
}

TEST(Jcs, RequireSortedSetArrays) {
  const std::string_view names[] = {"caps", "other"};
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {"{\"caps\":[\"a\",\"a\",\"b\"]}", true},
      {"{\"caps\":[\"b\",\"a\"]}", false},
      {"{\"caps\":[\"b\",1,\"a\"]}", true},  // not all strings: skipped
      {"{\"caps\":\"b,a\"}", true},         // not an array
      {"{\"x\":[\"b\",\"a\"]}", true},       // not a checked name
      {"[\"b\",\"a\"]", true},               // not an object
      {"{\"caps\":[\"B\",\"a\"]}", true},    // byte order, no case folding
      {"{\"caps\":[\"a\",\"B\"]}", false},
      {"{\"caps\":[\"ab\",\"a\"]}", false},  // a prefix sorts first
      {"{\"caps\":[]}", true},
  };
  for (const auto& c : cases) {
    auto r = require_sorted_set_arrays(parse_or_die(c.doc), names);
    EXPECT_EQ(r.has_value(), c.ok) << c.doc;
  }
  // The first array is in order and the second is not, so the error shows that checking goes on
  // past the first name and that the message names the offending array.
  auto r = require_sorted_set_arrays(parse_or_die("{\"caps\":[\"a\"],\"other\":[\"z\",\"y\"]}"), names);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Integrity check error: set-semantics array `other` is not lexicographically sorted (\xC2\xA7"
            "0.9.2.1 rule 1) \xE2\x80\x94 multi-signer JCS bytes would diverge");
  EXPECT_TRUE(require_sorted_set_arrays(parse_or_die("{\"capabilities_granted\":[\"a\",\"b\"]}"),
                                        kPartnerSetArrayNames));
}

TEST(KeyId, WorkedValues) {
  const Bytes abc = to_bytes("abc");
  EXPECT_EQ(derive_key_id("my-agent", abc), "my-agent-xj4bnp4pah");
  EXPECT_EQ(derive_key_id("My Agent!", abc), "my-agent-xj4bnp4pah");
  EXPECT_EQ(derive_key_id("", abc), "id-xj4bnp4pah");
  // Every case uses the same key, so the suffix is constant and only the slug varies. Some
  // literals are split in two because a following c, 9 or b would otherwise be read as part of the
  // hex escape.
  struct Case {
    const char* alias;
    const char* slug;  // empty: "id-" form
  } cases[] = {
      {"  --  ", ""},
      {"!!!", ""},
      {"\xC3\x84\xC3\x96\xC3\x9C", ""},  // ÄÖÜ
      {" a__b..c ", "a-b-c"},
      {"-a-", "a"},
      {"agent-01", "agent-01"},
      {"My Agent", "my-agent"},
      {"my_agent", "my-agent"},
      {"MY.AGENT", "my-agent"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},      // Ünïcode
      {"\xC4\xB0stanbul", "i-stanbul"},           // U+0130
      {"\xE2\x84\xAA" "9", "k9"},                 // U+212A
      {"a\xF0\x9F\x98\x80" "b", "a-b"},           // emoji is a separator
      {"a\xFF" "b", "a-b"},                       // stray byte is a separator
  };
  for (const auto& c : cases) {
    std::string want = (*c.slug ? std::string(c.slug) + "-" : std::string("id-")) + "xj4bnp4pah";
    EXPECT_EQ(derive_key_id(c.alias, abc), want) << c.alias;
  }
  // The hash depends only on the key; any length is hashed, even empty.
  std::string other = derive_key_id("x", to_bytes("abd"));
  // Two characters for the slug and its hyphen plus ten for the hash make twelve.
  EXPECT_EQ(other.size(), 12u);
  EXPECT_NE(other, "x-xj4bnp4pah");
  std::string empty_key = derive_key_id("x", {});
  EXPECT_EQ(empty_key.substr(0, 2), "x-");
  EXPECT_EQ(empty_key.size(), 12u);
  // A long alias gives an equally long slug.
  std::string long_alias(1000, 'a');
  EXPECT_EQ(derive_key_id(long_alias, abc), long_alias + "-xj4bnp4pah");
}

}  // namespace
}  // namespace orvim::crypto
