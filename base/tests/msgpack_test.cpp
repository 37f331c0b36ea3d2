#include "base/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvim::msgpack {
namespace {

Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Encodings written out by hand from the MessagePack format description.
TEST(Msgpack, EncodesShortestForms) {
  struct Case {
    Value v;
    const char* wire;
  } cases[] = {
      {Value(Nil{}), "c0"},
      {Value(true), "c3"},
      {Value(false), "c2"},
      {Value(std::uint64_t{0}), "00"},
      {Value(std::uint64_t{127}), "7f"},
      {Value(std::uint64_t{128}), "cc80"},
      {Value(std::uint64_t{65535}), "cdffff"},
      {Value(std::uint64_t{65536}), "ce00010000"},
      {Value(std::uint64_t{1} << 32), "cf0000000100000000"},
      {Value(std::int64_t{-1}), "ff"},
      {Value(std::int64_t{-32}), "e0"},
      {Value(std::int64_t{-33}), "d0df"},
      {Value(std::int64_t{-129}), "d1ff7f"},
      {Value(std::int64_t{INT64_MIN}), "d38000000000000000"},
      {Value(1.5), "cb3ff8000000000000"},
      {Value("abc"), "a3616263"},
      {Value(std::string(32, 'x')), nullptr},
      {Value(Bytes{1, 2}), "c4020102"},
      {Value(Array{Value(1), Value("a")}), "9201a161"},
      {Value(Map{{Value("k"), Value(Nil{})}}), "81a16bc0"},
      {Value(Ext{5, Bytes{9}}), "d40509"},
      {Value(Ext{-1, Bytes{1, 2, 3}}), "c703ff010203"},
  };
  for (const auto& c : cases) {
    Bytes wire = encode(c.v);
    if (c.wire != nullptr) {
      EXPECT_EQ(wire, hex(c.wire)) << c.wire;
    }
    auto back = decode(wire);
    ASSERT_TRUE(back.has_value()) << (c.wire ? c.wire : "long str");
    EXPECT_TRUE(*back == c.v);
  }
  // A 32-byte string needs the str8 form.
  EXPECT_EQ(encode(Value(std::string(32, 'x')))[0], 0xd9);
}

TEST(Msgpack, DecodesEveryWidthAndFloat32) {
  auto f32 = decode(hex("ca3fc00000"));
  ASSERT_TRUE(f32);
  double d = 0;
  ASSERT_TRUE(f32->get_number(d));
  EXPECT_EQ(d, 1.5);
  auto str16 = decode(hex("da0002" "6869"));
  ASSERT_TRUE(str16);
  EXPECT_EQ(*str16->as_str(), "hi");
  auto arr16 = decode(hex("dc0001c3"));
  ASSERT_TRUE(arr16);
  EXPECT_EQ(arr16->as_array()->size(), 1u);
  auto i8 = decode(hex("d080"));
  std::int64_t i = 0;
  ASSERT_TRUE(i8 && i8->get_i64(i));
  EXPECT_EQ(i, -128);
  std::uint64_t u = 0;
  EXPECT_FALSE(i8->get_u64(u));
}

TEST(Msgpack, RefusesMalformedInput) {
  struct Case {
    const char* wire;
    MsgpackErrorKind kind;
  } cases[] = {
      {"", MsgpackErrorKind::Truncated},
      {"c1", MsgpackErrorKind::InvalidByte},
      {"cd00", MsgpackErrorKind::Truncated},
      {"a36162", MsgpackErrorKind::Truncated},
      {"dbffffffff", MsgpackErrorKind::Truncated},  // 4 GiB string declared
      {"ddffffffff", MsgpackErrorKind::Truncated},  // 4 G elements declared
      {"dfffffffff", MsgpackErrorKind::Truncated},
      {"c6ffffffff00", MsgpackErrorKind::Truncated},
      {"92c0", MsgpackErrorKind::Truncated},
      {"c0c0", MsgpackErrorKind::TrailingBytes},
      {"d4", MsgpackErrorKind::Truncated},
  };
  for (const auto& c : cases) {
    auto r = decode(hex(c.wire));
    ASSERT_FALSE(r.has_value()) << c.wire;
    EXPECT_EQ(r.error().kind, c.kind) << c.wire;
  }
}

TEST(Msgpack, NestingIsBounded) {
  Bytes deep(200, 0x91);
  deep.push_back(0xc0);
  auto r = decode(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MsgpackErrorKind::TooDeep);
  Bytes ok(10, 0x91);
  ok.push_back(0xc0);
  EXPECT_TRUE(decode(ok));
}

TEST(Msgpack, PrefixReportsConsumedLength) {
  Bytes wire = hex("a161c3ff");
  std::size_t used = 0;
  auto r = decode_prefix(wire, used);
  ASSERT_TRUE(r);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(*r->as_str(), "a");
}

TEST(Msgpack, MapLookupAndIntegerEquality) {
  Value m(Map{{Value("a"), Value(std::uint64_t{7})}, {Value(1), Value("x")}});
  auto back = decode(encode(m));
  ASSERT_TRUE(back);
  ASSERT_NE(back->find("a"), nullptr);
  EXPECT_TRUE(*back->find("a") == Value(std::int64_t{7}));
  EXPECT_EQ(back->find("b"), nullptr);
}

}  // namespace
}  // namespace orvim::msgpack
