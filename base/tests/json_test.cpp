/*
 * Checks the JSON reader, number handling, writer, value editing and debug forms, mostly through
 * tables of text and expected result. A text goes through parse, and the tree is then examined by
 * its accessors or written back as compact text; a refused text is judged by its rendered error.
 * Tests that need other depth, duplicate or sorting rules build their own ReadOptions, so they
 * share no state. Parsing and compact writing also serve as tools in the value tests, so a fault
 * in either can show up far from its own table.
 */
#include "base/json.hpp"
#include "base/json_debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvim::json {
namespace {

// Accepted input yields "OK" rather than a failure, so one string comparison can state either
// outcome and a mismatch prints what really happened.
std::string error_text(std::string_view input, const ReadOptions& opts = {}) {
  auto r = parse(input, opts);
  if (r) return "OK";
  return r.error().text();
}

// Each malformed text with the exact message and position a peer sees.
TEST(JsonReader, RefusesMalformedTextWithExactMessageAndPosition) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {std::string("\"\xff\""), "invalid unicode code point at line 1 column 3"},
      {std::string("\"\xc0\xaf\""), "invalid unicode code point at line 1 column 4"},          // overlong '/'
      {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5"},      // raw surrogate
      {std::string("\"\xf4\x90\x80\x80\""), "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {std::string("\"ab\xe2\x82\""), "invalid unicode code point at line 1 column 6"},        // cut sequence
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.want) << "input: " << c.input;
}

TEST(JsonReader, ErrorCarriesCodeAndPositionSeparately) {
  auto r = parse("[1,]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, JsonErrorCode::trailing_comma);
  EXPECT_EQ(r.error().message, "trailing comma");
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 4u);
  EXPECT_EQ(kind_code(r.error().code), "trailing_comma");
  // A custom error has no place in a text, so text() leaves out the "at line" part that parse
  // errors carry.
  EXPECT_EQ(JsonError::custom("missing field `a`").text(), "missing field `a`");
}

TEST(JsonReader, NestingLimitAllows127LevelsAndRefusesThe128th) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nest(127)));
  EXPECT_EQ(error_text(nest(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each level opens with five bytes, so 127 levels fill 635 columns and the brace of the 128th
  // stands at 636. Objects thus count toward the same limit as arrays.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 128; ++i) objects += "}";
  EXPECT_EQ(error_text(objects), "recursion limit exceeded at line 1 column 636");
  // Deep input does not overflow the stack: it is refused at the limit.
  EXPECT_EQ(error_text(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
  ReadOptions shallow;
  // The limit is the first depth refused, not the last one allowed: 3 admits two levels and stops
  // at the third bracket.
  shallow.max_depth = 3;
  EXPECT_TRUE(parse("[[1]]", shallow));
  EXPECT_EQ(error_text("[[[1]]]", shallow), "recursion limit exceeded at line 1 column 3");
  // A limit of 0 must act like 1 and refuse any array or object, not wrap around to a huge depth.
  // A bare number opens no level and still passes.
  for (std::uint32_t limit : {0u, 1u}) {
    ReadOptions none;
    none.max_depth = limit;
    EXPECT_EQ(error_text("[]", none), "recursion limit exceeded at line 1 column 1");
    EXPECT_EQ(error_text("7", none), "OK");
  }
}

TEST(JsonReader, ReadsValuesAndResolvesEscapes) {
  auto r = parse(" {\"a\" : [true, false, null, -12, \"x\\u00e9\\ud83d\\ude00\\n\\/\"], \"b\":{}}\r\n\t");
  ASSERT_TRUE(r) << r.error().text();
  const Value& v = *r;
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.as_object()[0].key, "a");
  const Array& a = v.find("a")->as_array();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].as_bool());
  EXPECT_FALSE(a[1].as_bool());
  EXPECT_TRUE(a[2].is_null());
  EXPECT_EQ(a[3].to_i64(), -12);
  // The pair D83D DE00 joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // written as the four bytes F0 9F 98 80. Encoding each half by itself would give invalid UTF-8.
  EXPECT_EQ(a[4].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_TRUE(v.find("b")->is_object());
  EXPECT_EQ(v.find("c"), nullptr);
  // A key written with an escape is the same key.
  auto k = parse("{\"\\u0061\":1}");
  ASSERT_TRUE(k);
  EXPECT_NE(k->find("a"), nullptr);
}

TEST(JsonReader, RepeatedKeysKeepLastByDefaultOrAllOnRequest) {
  auto last = parse("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->as_object().size(), 2u);
  EXPECT_EQ(last->as_object()[0].key, "a");  // position of the first
  EXPECT_EQ(last->as_object()[0].value.number_text(), "3");
  EXPECT_EQ(to_compact_string(*last), "{\"a\":3,\"b\":2}");

  ReadOptions all;
  all.duplicates = DuplicateKeys::keep_all;
  auto every = parse("{\"a\":1,\"b\":2,\"a\":3}", all);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->as_object().size(), 3u);
  EXPECT_EQ(find_duplicate_key(every->as_object()), "a");
  // Lookup takes the last of several equal keys, so find() agrees with the default reading even
  // when all members are kept.
  EXPECT_EQ(every->find("a")->number_text(), "3");

  // Many keys take the sorting path; the repeat reported is the first in order.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":0,\"k3\":0}";
  auto many = parse(big, all);
  ASSERT_TRUE(many);
  // Both k7 and k3 are repeated, and the second k7 comes earlier in the text. Neither sorted key
  // order nor the order of first appearance may decide the answer, since both would give k3.
  EXPECT_EQ(find_duplicate_key(many->as_object()), "k7");
  auto many_last = parse(big);
  ASSERT_TRUE(many_last);
  EXPECT_EQ(many_last->as_object().size(), 40u);
  EXPECT_EQ(many_last->as_object()[7].value.number_text(), "0");

  ReadOptions sorted;
  sorted.sort_keys = true;
  // Sorting reaches nested objects and works together with keeping the last repeat: a ends up
  // first with the value 2.
  auto s = parse("{\"b\":{\"z\":1,\"y\":2},\"a\":1,\"b2\":0,\"a\":2}", sorted);
  ASSERT_TRUE(s);
  EXPECT_EQ(to_compact_string(*s), "{\"a\":2,\"b\":{\"y\":2,\"z\":1},\"b2\":0}");
}

TEST(JsonNumbers, KeepTheirTextAsWritten) {
  for (const char* t : {"10.50", "1.0", "0", "-0", "1E5", "1.5E+02", "2e-3", "123456789012345678901234567890",
                        "-9223372036854775809", "1e400", "0.000000000000000000000000001"}) {
    // Texts such as 1e400 fit neither a 64-bit integer nor a finite double, yet they parse; range
    // matters only when a caller asks for a conversion.
    auto r = parse(t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->number_text(), t);
    EXPECT_EQ(to_compact_string(*r), t);
  }
}

TEST(JsonNumbers, CheckedAccessorsRefuseWhatDoesNotFit) {
  // Dereferences the result at once, so it is for valid number texts only. Malformed ones are
  // tested further down on the result itself.
  auto num = [](const char* t) { return *Value::number_from_text(t); };
  EXPECT_EQ(num("9223372036854775807").to_i64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(num("-9223372036854775808").to_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(num("9223372036854775808").to_i64());
  EXPECT_EQ(num("18446744073709551615").to_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(num("18446744073709551616").to_u64());
  EXPECT_FALSE(num("-1").to_u64());
  // The integer accessors go by how the number is written: 1.0 and 1e2 are refused although their
  // values are whole.
  EXPECT_FALSE(num("1.0").to_i64());
  EXPECT_FALSE(num("1e2").to_u64());
  EXPECT_EQ(num("2.5").to_double(), 2.5);
  EXPECT_EQ(num("1e308").to_double(), 1e308);
  // Too large a magnitude is refused instead of becoming infinity, while one too small becomes
  // zero.
  EXPECT_FALSE(num("1e309").to_double());
  EXPECT_FALSE(num("-1e400").to_double());
  EXPECT_EQ(num("1e-400").to_double(), 0.0);
  EXPECT_EQ(num("5e-324").to_double(), 5e-324);
  EXPECT_FALSE(Value::string("1").to_i64());
  EXPECT_FALSE(Value::number_from_text("01"));
  EXPECT_FALSE(Value::number_from_text("1."));
  EXPECT_FALSE(Value::number_from_text(""));
  // Unlike parse, which skips surrounding whitespace, this takes the number text alone.
  EXPECT_FALSE(Value::number_from_text(" 1"));
}

// An integer that fits 64 bits is unsigned_int, or signed_int when negative. One that does not fit
// falls back to floating. So does -0, because an integer would lose its sign. Only a value beyond
// the range of a double is out_of_range, and a huge exponent on a zero is still zero.
TEST(JsonNumbers, ReadNumberClassifiesLikeA64BitReader) {
  using F = NumberReading::Form;
  struct Case {
    const char* text;
    F form;
  } cases[] = {
      {"0", F::unsigned_int},          {"18446744073709551615", F::unsigned_int}, {"18446744073709551616", F::floating},
      {"-1", F::signed_int},           {"-9223372036854775808", F::signed_int},   {"-9223372036854775809", F::floating},
      {"-0", F::floating},             {"1.0", F::floating},                      {"1e2", F::floating},
      {"1e400", F::out_of_range},      {"-1e400", F::out_of_range},               {"1e-400", F::floating},
      {"0.0000e999999999999", F::floating},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number(c.text).form, c.form) << c.text;
  // Comparing with == would not do here, because -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(read_number("-0").f));
}

TEST(JsonNumbers, FloatsFromProgramValuesUseTheFloatRule) {
  // The rows bracket the change of notation: 1e15 is written out in digits and 1e16 with an
  // exponent, 0.00001 in digits and 0.000001 with an exponent. The message form differs only in
  // dropping the plus sign of a positive exponent.
  struct Case {
    double d;
    const char* want;
    const char* message_form;
  } cases[] = {
      {1.0, "1.0", "1.0"},
      {100.0, "100.0", "100.0"},
      {0.1, "0.1", "0.1"},
      {-0.0, "-0.0", "-0.0"},
      {0.0, "0.0", "0.0"},
      {123.456, "123.456", "123.456"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "1e16"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
      {-2.5, "-2.5", "-2.5"},
      {18446744073709551616.0, "1.8446744073709552e+19", "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.d), c.want);
    EXPECT_EQ(format_double_for_message(c.d), c.message_form);
    EXPECT_EQ(Value::from_double(c.d).number_text(), c.want);
  }
  // JSON has no text for NaN or infinity, so null takes their place.
  EXPECT_TRUE(Value::from_double(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(Value::from_double(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(Value::from_i64(-42).number_text(), "-42");
  EXPECT_EQ(Value::from_u64(18446744073709551615u).number_text(), "18446744073709551615");
}

TEST(JsonWriter, CompactRoundTrip) {
  const char* texts[] = {
      "null",
      "[]",
      "{}",
      "[true,false,null,0,-1.5e+3,\"\"]",
      "{\"b\":1,\"a\":[{\"x\":\"y\"}],\"\":{}}",
      "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\xf0\x9f\x98\x80\"",
  };
  for (const char* t : texts) {
    auto r = parse(t);
    ASSERT_TRUE(r) << t << ": " << r.error().text();
    EXPECT_EQ(to_compact_string(*r), t);
  }
  ReadOptions all;
  all.duplicates = DuplicateKeys::keep_all;
  auto unsorted = parse("{\"b\":[{\"z\":1,\"y\":1E5}],\"\u00e9\":0,\"B\":2,\"b\":3}", all);
  ASSERT_TRUE(unsorted);
  // Keys follow byte order: B is 0x42, b is 0x62 and é starts with 0xC3. The writer also keeps
  // just the last b, and the nested object goes with the first one, so sorting inside arrays needs
  // the separate check below.
  EXPECT_EQ(to_compact_sorted_string(*unsorted), "{\"B\":2,\"b\":3,\"\u00e9\":0}");
  auto nested = parse("[{\"z\":1,\"y\":1E5}]");
  EXPECT_EQ(to_compact_sorted_string(*nested), "[{\"y\":1E5,\"z\":1}]");
  auto spaced = parse(" [ 1 , { \"a\" : \"\\u0041\" } ] ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(to_compact_string(*spaced), "[1,{\"a\":\"A\"}]");
}

// Long strings are copied eight bytes at a time: a byte that must be
// escaped is found at every offset of a word and across words, and bytes
// that pass as they are (space, 0x7F, UTF-8) stay put beside them.
TEST(JsonWriter, EscapesAreFoundAtEveryOffsetOfALongString) {
  // The plain characters are the neighbours of those that need escaping: space follows 0x1F, ! and
  // # surround the quote, and [ and ] surround the backslash. A word-wide test that is off by one
  // would escape one of them or miss its neighbour.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1F", "\\u001f"}, {std::string(1, '\0'), "\\u0000"}, {"\n", "\\n"},
      {"\x01", "\\u0001"}, {" ", " "}, {"\x7F", "\x7F"}, {"\xC3\xA9", "\xC3\xA9"}, {"!", "!"}, {"#", "#"},
      {"[", "["}, {"]", "]"}};
  for (const auto& [in, escaped] : cases) {
    // The filler shrinks behind as it grows in front, so a one-byte case always makes 20 bytes:
    // two full words and a tail of four. At offset 7 the two-byte é lies across a word boundary.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(19 - at, 'z');
      std::string out;
      write_compact_string(before + in + after, out);
      EXPECT_EQ(out, "\"" + before + escaped + after + "\"") << "at " << at << " of " << escaped;
    }
  }
}

TEST(JsonValue, EditingAndEquality) {
  Value o = Value::object();
  o.set("a", Value::from_i64(1));
  o.set("b", Value::string("x"));
  // Setting an existing key replaces its value in place, so a stays ahead of b.
  o.set("a", Value::boolean(true));
  EXPECT_EQ(to_compact_string(o), "{\"a\":true,\"b\":\"x\"}");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(to_compact_string(o), "{\"b\":\"x\"}");

  // Assigning a member of a value to the value itself keeps the member alive.
  Value nested = *parse("{\"inner\":[1,2]}");
  nested = *nested.find("inner");
  EXPECT_EQ(to_compact_string(nested), "[1,2]");
  Value copy = nested;
  EXPECT_EQ(copy, nested);
  // If the copy shared its storage with nested, this append would change both and they would still
  // compare equal.
  copy.as_array().push_back(Value());
  EXPECT_FALSE(copy == nested);
  // Numbers compare by their kept text, not by value.
  EXPECT_FALSE(*Value::number_from_text("1.0") == *Value::number_from_text("1"));

  Value s = *parse("{\"b\":[{\"d\":1,\"c\":2}],\"a\":0}");
  sort_keys(s);
  EXPECT_EQ(to_compact_string(s), "{\"a\":0,\"b\":[{\"c\":2,\"d\":1}]}");
}

// The debug forms logs use for a value found in input and a reader error.
TEST(JsonDebug, ValuesAndErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"-1.50", "Number(-1.50)"},
      {R"("a\"b\n")", R"(String("a\"b\n"))"},
      {"[]", "Array []"},
      {R"([1,{"k":[false]}])", R"(Array [Number(1), Object {"k": Array [Bool(false)]}])"},
      {R"({"b":null,"a":"x"})", R"(Object {"b": Null, "a": String("x")})"},
  };
  // The result is dereferenced unchecked, so the texts in this table must be valid JSON.
  for (const auto& [text, want] : cases) EXPECT_EQ(debug_form(*parse(text)), want) << text;
  EXPECT_EQ(debug_text(parse("[1,]").error()), R"(Error("trailing comma", line: 1, column: 4))");
  // The debug form shows the zero line and column that text() leaves out for a custom error.
  EXPECT_EQ(debug_text(JsonError::custom("missing field `kind`")), R"(Error("missing field `kind`", line: 0, column: 0))");
}

}  // namespace
}  // namespace orvim::json
