/*
 * Checks byte order, bounds and failure behaviour of ByteReader and ByteWriter on small fixed
 * inputs. Reads on one reader build on each other, so their order matters; the writer's output is
 * checked by reading it back.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

namespace orvim {
namespace {

TEST(ByteReader, ReadsInStatedByteOrderAndRefusesShortInput) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  ByteReader r(data);
  std::uint16_t u16;
  std::uint32_t u32;
  std::uint8_t u8;
  ASSERT_TRUE(r.read_u16_be(u16));
  EXPECT_EQ(u16, 0x0102);
  ASSERT_TRUE(r.read_u32_le(u32));
  // Bytes 03 04 05 06 come next; little-endian makes the last one the highest.
  EXPECT_EQ(u32, 0x06050403u);
  std::uint64_t u64 = 77;
  EXPECT_FALSE(r.read_u64_be(u64));  // 3 left: nothing consumed, output untouched
  EXPECT_EQ(u64, 77u);
  EXPECT_EQ(r.remaining(), 3u);
  ByteSpan two;
  ASSERT_TRUE(r.read_bytes(2, two));
  EXPECT_EQ(two[0], 0x07);
  // Only 0x09 is left; the failed skip must leave it for the next read.
  EXPECT_FALSE(r.skip(2));
  ASSERT_TRUE(r.read_u8(u8));
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.read_u8(u8));

  ByteReader le(data);
  ASSERT_TRUE(le.read_u64_le(u64));
  EXPECT_EQ(u64, 0x0807060504030201ull);
  ByteReader be(data);
  ASSERT_TRUE(be.read_u64_be(u64));
  EXPECT_EQ(u64, 0x0102030405060708ull);
}

TEST(ByteReader, PrefixedFieldIsBoundedSubReader) {
  struct Case {
    Bytes input;
    bool ok;
    std::size_t inner, after;
  };
  const Case cases[] = {
      {{0x00}, true, 0, 0},                    // empty body
      {{0x02, 0xaa, 0xbb, 0xcc}, true, 2, 1},  // body stops at its prefix
      {{0x03, 0xaa, 0xbb}, false, 0, 3},       // prefix claims more than present: nothing is consumed
      {{}, false, 0, 0},                       // no prefix at all
  };
  for (const auto& c : cases) {
    ByteReader r(c.input);
    ByteReader sub;
    EXPECT_EQ(r.read_prefixed_u8(sub), c.ok);
    // A refused prefix leaves no body to measure, so `inner` counts only when `ok` is set.
    if (c.ok) {
      EXPECT_EQ(sub.remaining(), c.inner);
    }
    EXPECT_EQ(r.remaining(), c.after);
  }
  // The prefix 0x0001 gives a one-byte body, 0x7f; 0x99 lies outside it.
  const Bytes be16 = {0x00, 0x01, 0x7f, 0x99};
  ByteReader r(be16);
  ByteReader sub;
  ASSERT_TRUE(r.read_prefixed_u16_be(sub));
  std::uint16_t v;
  EXPECT_FALSE(sub.read_u16_be(v));  // cannot read into the byte that follows the field
}

TEST(ByteWriter, WritesRoundTripAndLimitSticks) {
  ByteWriter w;
  w.write_u8(0xab);
  w.write_u16_be(0x0102);
  w.write_u32_le(0x0a0b0c0d);
  w.write_u64_be(0x1122334455667788ull);
  w.write_prefixed(2, as_bytes("hi"));
  // Written without a prefix, so it is simply what remains after the prefixed body.
  w.write_string("z");
  ASSERT_TRUE(w.ok());
  const Bytes out = w.take();
  ByteReader r(out);
  std::uint8_t a;
  std::uint16_t b;
  std::uint32_t c;
  std::uint64_t d;
  ByteReader body;
  // Reads follow the write order, and && stops at the first failure, before any unset value is
  // compared.
  ASSERT_TRUE(r.read_u8(a) && r.read_u16_be(b) && r.read_u32_le(c) && r.read_u64_be(d) &&
              r.read_prefixed_u16_be(body));
  EXPECT_EQ(a, 0xab);
  EXPECT_EQ(b, 0x0102);
  EXPECT_EQ(c, 0x0a0b0c0du);
  EXPECT_EQ(d, 0x1122334455667788ull);
  EXPECT_EQ(as_chars(body.rest()), "hi");
  EXPECT_EQ(as_chars(r.rest()), "z");

  ByteWriter limited(3);
  limited.write_u16_be(1);
  limited.write_u8(2);
  EXPECT_TRUE(limited.ok());  // exactly full
  limited.write_u8(3);        // one past
  EXPECT_FALSE(limited.ok());
  limited.write_u8(4);
  EXPECT_FALSE(limited.ok());
  // After an overflow nothing is handed out, not even the three bytes that fitted.
  EXPECT_TRUE(limited.take().empty());

  ByteWriter prefix;
  // One byte counts to 255, so 256 is the shortest body that must fail.
  prefix.write_prefixed(1, Bytes(256, 0));  // body too long for a one-byte prefix
  EXPECT_FALSE(prefix.ok());
}

}  // namespace
}  // namespace orvim
