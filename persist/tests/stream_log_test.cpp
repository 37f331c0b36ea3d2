// The stream log's pure parts: log ids, the receipt signing layout, and the
// fountain tiers' keep counts.
#include <gtest/gtest.h>

#include "orvim-crypto/hybrid_signature_json.hpp"
#include "persist/store/sqlite/fountain.hpp"
#include "persist/stream/store.hpp"
#include "persist/stream/stream_log.hpp"

namespace orvim::persist::stream {
namespace {

TEST(StreamLog, LogIds) {
  struct Case {
    std::string_view log_id;
    std::optional<std::string_view> stream;
  };
  // The prefix is matched exactly, case included, and the rest is taken as it stands: " x" keeps
  // its space. An empty rest is refused, as is a text shorter than the prefix.
  const Case cases[] = {
      {"stream:abc", "abc"}, {"stream: x", " x"}, {"stream:", std::nullopt},
      {"Stream:abc", std::nullopt}, {"streams:abc", std::nullopt}, {"strea", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_stream_log_id(c.log_id);
    if (c.stream) {
      ASSERT_TRUE(r.has_value()) << c.log_id;
      EXPECT_EQ(*r, *c.stream);
    } else {
      ASSERT_FALSE(r.has_value()) << c.log_id;
      EXPECT_EQ(r.error().code(), "blob_invalid_argument");
    }
  }
}

TEST(StreamLog, ReceiptSigningBytesPutTheSubscriberFirst) {
  blob::DeliveryReceipt r;
  r.stream_id = "st";
  r.subscriber_key_id = "sub";
  r.epoch = 0x0102;
  r.k = 7;
  r.chunk_root.fill(0xAA);
  const Bytes b = receipt_signing_bytes(r);
  // The fixed 81 bytes are the 25-byte tag, two 4-byte lengths, the 8-byte epoch, the 32-byte root
  // and the 8-byte k; the ids add 3 and 2. Numbers go low byte first, so epoch 0x0102 starts 02 01
  // at offset 38. The root then fills 46 to 77.
  ASSERT_EQ(b.size(), 81u + 3 + 2);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 25), "orvim-delivery-receipt/v1");
  EXPECT_EQ(b[25], 3);
  EXPECT_EQ(std::string(b.begin() + 29, b.begin() + 32), "sub");
  EXPECT_EQ(b[32], 2);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 38), "st");
  EXPECT_EQ(b[38], 0x02);
  EXPECT_EQ(b[39], 0x01);
  EXPECT_EQ(b[46], 0xAA);
  EXPECT_EQ(b[78], 7);
}

TEST(StoredTreeHeads, WitnessTextIsReadAsOneArrayWithTheReadersMessages) {
  const std::string sig = crypto::hybrid_signature_to_json(crypto::HybridSignature{});
  const Bytes root(32, 0x11);
  // The signature and root stay well formed, so the witness text alone decides the outcome.
  auto read = [&](std::string_view witnesses) {
    return sth_from_row("s", 1, root, UtcTime{}, as_bytes(sig), witnesses);
  };
  auto empty = read(" [ ] ");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->witness_signatures.empty());
  // Faults are reported with the reader's own message, placed in the stored text.
  const std::pair<std::string_view, std::string_view> damaged[] = {
      {"[] x", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([ {"witness_id":"w"}])", "missing field `signature` at line 1 column 20"},
  };
  for (const auto& [text, message] : damaged) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), "blob_backend");
    EXPECT_EQ(r.error().display(), "backend: stream-sth witness sigs deserialize: " + std::string(message)) << text;
  }
}

TEST(FountainTiers, KeepCounts) {
  using store::sqlite::fountain_keep_count;
  // n = 10, k = 5, m = 4: full, t2, t3, t4, t5.
  const std::uint64_t want[] = {15, 10, 7, 4, 0};
  // The index is one less than the number in the tier's label: index 1 is t2. `int(t)` makes a
  // failure print a number instead of a character.
  for (std::uint8_t t = 0; t < 5; ++t) EXPECT_EQ(fountain_keep_count(t, 10, 5, 4), want[t]) << int(t);
  // The values for index 2 fit half of n + m, rounded down and capped at n: m = 9 gives 9, m = 12
  // would give 11 and stops at 10, m = 0 gives 5. Index 3 keeps m itself, under the same cap.
  EXPECT_EQ(fountain_keep_count(2, 10, 5, 9), 9u);
  EXPECT_EQ(fountain_keep_count(2, 10, 5, 12), 10u);
  EXPECT_EQ(fountain_keep_count(3, 10, 5, 12), 10u);
  EXPECT_EQ(fountain_keep_count(2, 10, 5, 0), 5u);
  EXPECT_EQ(fountain_keep_count(5, 10, 5, 4), 0u);  // the floor
  // n + k passes 32 bits here, so the sum has to be formed in 64.
  EXPECT_EQ(fountain_keep_count(0, 0xFFFFFFFF, 0xFFFFFFFF, 0), 0x1FFFFFFFEull);
}

}  // namespace
}  // namespace orvim::persist::stream
