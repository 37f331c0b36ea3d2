// Blob bodies in JSON (input and output forms), the JSON text rules for
// values handed back to Python, and the verification policy arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "persist/args/json_text.hpp"
#include "persist/args/verify_policy.hpp"
#include "persist/blob/body.hpp"

namespace orvim::persist {
namespace {

using blob::BlobBody;
using blob::BlobBodyWire;
using blob::ExternalRef;

// Runs the text reader and folds both results into one string, so a table row needs a single
// expected column. A body that reads comes back through blob_body_wire_value, which writes one
// form whatever form came in: the array ["u",5,"t/x"] returns as an object with uri, size_bytes
// and media_type. A failure gives text(), which unlike message also holds the line and column.
std::string body_outcome(std::string_view text) {
  auto r = json::read_record<BlobBodyWire>(text);
  if (!r) return r.error().text();
  return json::to_compact_string(blob::blob_body_wire_value(*r));
}

// The column in an error is where the reader stood when it gave up. In {"chunk_dag":{}} the key's
// closing quote is the 12th character, so the case name is refused before its value is looked at.
// In the row with two keys the first value ends at column 16, and the reader stops there because a
// closing brace has to follow. chunk_dag is refused on input although OutputFormTable writes it,
// so the two directions don't accept the same set of cases.
TEST(BlobBodyJson, InputFormTable) {
  struct Case {
    const char* text;
    const char* expected;  // the body written back, or the reader's error
  };
  const Case cases[] = {
      {R"({"inline":"aGk="})", R"({"inline":"aGk="})"},
      {R"( { "inline" : "" } )", R"({"inline":""})"},
      {R"({"external":{"uri":"s3://b/k","size_bytes":5}})",
       R"({"external":{"uri":"s3://b/k","size_bytes":5,"media_type":null}})"},
      {R"({"external":["u",5,"t/x"]})", R"({"external":{"uri":"u","size_bytes":5,"media_type":"t/x"}})"},
      // A bare case name, another key, two keys, no key, not an object.
      {R"("inline")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"("chunk_dag")", "unknown variant `chunk_dag`, expected `inline` or `external` at line 1 column 11"},
      {R"({"chunk_dag":{}})", "unknown variant `chunk_dag`, expected `inline` or `external` at line 1 column 12"},
      {R"({"inline":"aGk=","external":{"uri":"u","size_bytes":1}})", "expected value at line 1 column 16"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:"x"})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(["inline","aGk="])", "expected value at line 1 column 1"},
      {R"({"inline":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"external":{"uri":"u"}})", "missing field `size_bytes` at line 1 column 23"},
      {R"({"inline":"aGk=")", "EOF while parsing an object at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_outcome(c.text), c.expected) << c.text;
}

// The same record read from an already parsed tree instead of from text. A tree has no positions,
// so the lambda returns message alone. Wording differs for some shapes as well: two keys give
// "expected map with a single key" and an array gives "expected string or map", where the text
// reader says "expected value" for both.
TEST(BlobBodyJson, TreeReaderAgreesOnTheCases) {
  auto read = [](std::string_view text) -> std::string {
    // The texts passed here must be valid JSON, since EXPECT_TRUE records a failure without
    // leaving the lambda; ASSERT_TRUE needs a function that returns void.
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = json::read_record_from_value<BlobBodyWire>(*v);
    return r ? json::to_compact_string(blob::blob_body_wire_value(*r)) : r.error().message;
  };
  EXPECT_EQ(read(R"({"inline":"aGk="})"), R"({"inline":"aGk="})");
  EXPECT_EQ(read(R"({"external":{"uri":"u","size_bytes":1,"media_type":"m"}})"),
            R"({"external":{"uri":"u","size_bytes":1,"media_type":"m"}})");
  EXPECT_EQ(read(R"("external")"), "invalid type: unit variant, expected newtype variant");
  // The external object is empty and so lacks its uri as well, yet the number of keys is what gets
  // reported.
  EXPECT_EQ(read(R"({"inline":"","external":{}})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(R"({"x":1})"), "unknown variant `x`, expected `inline` or `external`");
  EXPECT_EQ(read("[1]"), "invalid type: sequence, expected string or map");
}

// Reading a BlobBodyWire leaves the inline text encoded; to_blob_body is the step that decodes it
// and can fail. "hi" is two bytes, which take three base64 symbols and one "=", hence "aGk=". The
// refused texts each differ from a good one in a single respect: "aGk" lacks the padding, and
// "a-k=" has the right length and padding but uses a symbol of the URL alphabet.
TEST(BlobBodyJson, InlineTextDecodesOnlyAsPaddedBase64) {
  auto ok = blob::to_blob_body(BlobBodyWire{std::string("aGk=")});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->kind(), blob::BlobBodyKind::Inline);
  EXPECT_EQ(*ok->as_inline(), to_bytes("hi"));
  EXPECT_FALSE(blob::to_blob_body(BlobBodyWire{std::string("aGk")}));   // padding missing
  EXPECT_FALSE(blob::to_blob_body(BlobBodyWire{std::string("a-k=")}));  // URL alphabet
  auto ext = blob::to_blob_body(BlobBodyWire{ExternalRef{"s3://b/k", 9, std::nullopt}});
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->as_external()->size_bytes, 9u);
}

TEST(BlobBodyJson, OutputFormTable) {
  blob::ChunkManifest m;
  m.v = 1;
  // Equals the two chunk sizes below, 4294967295 + 5, and is past the 32-bit range, so a total
  // narrowed to 32 bits would show up as 4.
  m.total_size = 4294967300ull;
  blob::ChunkRef a;
  a.sha.fill(0xab);
  a.size = 4294967295u;
  blob::ChunkRef b;
  // The sha of b is left as constructed and is expected to be written as 64 zero digits.
  b.size = 5;
  m.chunks = {a, b};
  std::string sha_a;
  for (int i = 0; i < 32; ++i) sha_a += "ab";

  struct Case {
    BlobBody body;
    std::string expected;
  };
  // Keys come out in sorted order here (media_type, size_bytes, uri), and an absent media_type is
  // left out, whereas the wire form in InputFormTable writes it as null after uri and size_bytes.
  // A default manifest still carries v as 1.
  const Case cases[] = {
      {BlobBody::inline_bytes(to_bytes("hi!?")), R"({"inline":"aGkhPw=="})"},
      {BlobBody::inline_bytes({}), R"({"inline":""})"},
      {BlobBody::external({"s3://b/k", 5, std::nullopt}), R"({"external":{"size_bytes":5,"uri":"s3://b/k"}})"},
      {BlobBody::external({"https://x/\"y\"", 0, "text/plain"}),
       R"({"external":{"media_type":"text/plain","size_bytes":0,"uri":"https://x/\"y\""}})"},
      {BlobBody::chunk_dag(m), R"({"chunk_dag":{"chunks":[{"sha":")" + sha_a + R"(","size":4294967295},{"sha":")" +
                                   std::string(64, '0') + R"(","size":5}],"total_size":4294967300,"v":1}})"},
      {BlobBody::chunk_dag({}), R"({"chunk_dag":{"chunks":[],"total_size":0,"v":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(blob::blob_body_to_json(c.body), c.expected);
}

TEST(JsonValueToText, NumbersKeepTheirDigitsAndKeysSort) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Numbers must pass through as their source text: 1e400 doesn't fit a double, the 23-digit
  // integer doesn't fit 64 bits, and 10.50 would lose its last zero if it were parsed and printed
  // again. Keys sort by byte value, so "B" (0x42) comes before "_" (0x5f) and "a" (0x61), at each
  // depth including objects inside arrays, while array elements keep their order.
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"n":12345678901234567890123})", R"({"n":12345678901234567890123})"},
      {R"([10.50, 1e400, -0.0, 1E2])", R"([10.50,1e400,-0.0,1E2])"},
      {R"({"z":{"y":[{"b":null,"a":true}],"x":false},"é":"ü\n\u0001\"\\/"})",
       R"({"z":{"x":false,"y":[{"a":true,"b":null}]},"é":"ü\n\u0001\"\\/"})"},
      {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},
      {R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(args::json_value_to_text(*v), c.out) << c.in;
  }
}

TEST(VerifyPolicy, Table) {
  using K = verify::HybridPolicy::Kind;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* policy;
    std::optional<double> window;
    std::string expected;  // "strict", "fallback", "soft <s>.<ns>" or the error text
  };
  const std::string unknown_tail = " (expected strict / ed25519_fallback / soft_freshness)";
  // The window matters for soft_freshness alone; strict and ed25519_fallback accept even NaN or
  // infinity. The window is rounded to whole nanoseconds: 0.9999999996 s is 999999999.6 ns, which
  // rounds up and carries to 1 s, and 1e-10 s rounds down to zero. The sign is tested before
  // rounding, so -1e-300 is refused while -0.0 passes. 18446744073709549568 is 2^64 - 2048, the
  // largest double below the limit. Policy names match exactly, including case and spaces.
  const Case cases[] = {
      {"strict", std::nullopt, "strict"},
      {"strict", -1.0, "strict"},
      {"strict", nan, "strict"},
      {"ed25519_fallback", inf, "fallback"},
      {"soft_freshness", 0.0, "soft 0.0"},
      {"soft_freshness", -0.0, "soft 0.0"},
      {"soft_freshness", 1.5, "soft 1.500000000"},
      {"soft_freshness", 86400.25, "soft 86400.250000000"},
      {"soft_freshness", 0.9999999996, "soft 1.0"},
      {"soft_freshness", 1e-10, "soft 0.0"},
      {"soft_freshness", 18446744073709549568.0, "soft 18446744073709549568.0"},
      {"soft_freshness", std::nullopt, "soft_freshness policy requires soft_freshness_window_seconds"},
      {"soft_freshness", -1.0, "soft_freshness_window_seconds must be a non-negative finite float"},
      {"soft_freshness", -1e-300, "soft_freshness_window_seconds must be a non-negative finite float"},
      {"soft_freshness", inf, "soft_freshness_window_seconds must be a non-negative finite float"},
      {"soft_freshness", nan, "soft_freshness_window_seconds must be a non-negative finite float"},
      {"soft_freshness", 18446744073709551616.0, "soft_freshness_window_seconds must be below 2^64 seconds"},
      {"soft_freshness", 1e300, "soft_freshness_window_seconds must be below 2^64 seconds"},
      {"Strict", std::nullopt, "unknown policy \"Strict\"" + unknown_tail},
      {"", std::nullopt, "unknown policy \"\"" + unknown_tail},
      {"strict ", std::nullopt, "unknown policy \"strict \"" + unknown_tail},
      {"a\"b\n", std::nullopt, "unknown policy \"a\\\"b\\n\"" + unknown_tail},
  };
  for (const auto& c : cases) {
    auto r = args::parse_verify_policy(c.policy, c.window);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (r->kind == K::Strict) {
      got = "strict";
    } else if (r->kind == K::Ed25519Fallback) {
      got = "fallback";
    } else {
      // Nanoseconds are padded on the left to nine digits, so 5 ns would read ".000000005" and not
      // ".5"; zero is written as a single "0", which gives "soft 1.0".
      got = "soft " + std::to_string(r->window.seconds) + "." +
            (r->window.nanos ? std::string(9 - std::to_string(r->window.nanos).size(), '0') + std::to_string(r->window.nanos)
                             : std::string("0"));
    }
    EXPECT_EQ(got, c.expected) << c.policy << " " << (c.window ? std::to_string(*c.window) : "none");
  }
}

}  // namespace
}  // namespace orvim::persist
