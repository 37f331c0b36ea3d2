// Delivery receipts: member order and extra members do not matter to the
// reader, hashes are arrays of 32 integers (never hex text), and the writers'
// exact shapes.
#include <gtest/gtest.h>

#include "persist/args/json_text.hpp"
#include "persist/blob/stream_records.hpp"

namespace orvim::persist::blob {
namespace {

// The default-constructed signature is rendered by the program's own converter, so the receipt
// texts below follow its shape. The reader only has to parse it; nothing in this test verifies it.
std::string sig_json() { return json::to_compact_string(crypto::hybrid_signature_to_value(crypto::HybridSignature{})); }

// Writes n copies of value as a JSON array, with a comma before each element but the first:
// root_json(3) gives [7,7,7]. Other lengths and values make the malformed roots below.
std::string root_json(int n, int value = 7) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

TEST(DeliveryReceipts, ReaderAndWriter) {
  const std::string in_order = R"({"stream_id":"s","subscriber_key_id":"sub","epoch":2,"k":5,"chunk_root":)" +
                               root_json(32) + R"(,"signature":)" + sig_json() + "}";
  const std::string shuffled = R"({"signature":)" + sig_json() + R"(,"k":5,"extra":[1],"chunk_root":)" +
                               root_json(32) + R"(,"epoch":2,"subscriber_key_id":"sub","stream_id":"s"})";
  auto a = json::read_record<DeliveryReceipt>(in_order);
  auto b = json::read_record<DeliveryReceipt>(shuffled);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->chunk_root[31], 7);
  // in_order is already compact and in the writer's member order, so it doubles as the expected
  // output.
  EXPECT_EQ(a->write_json(), in_order);
  EXPECT_EQ(DeliveryReceipt::write_json_list({}), "[]");
  // Compact JSON: non-ASCII ids are written as UTF-8, not as \u escapes.
  DeliveryReceipt u = *a;
  u.stream_id = "str\u00e9am";
  u.subscriber_key_id = "s\u00fcb";
  EXPECT_TRUE(u.write_json().starts_with("{\"stream_id\":\"str\u00e9am\",\"subscriber_key_id\":\"s\u00fcb\","))
      << u.write_json();
  EXPECT_EQ(DeliveryReceipt::write_json_list({*a, *a}), "[" + in_order + "," + in_order + "]");

  // Each root breaks one rule: 64 zeros as quoted text instead of an array, 31 and 33 elements
  // around the required 32, and 32 elements of 256, one more than a byte can hold.
  for (const std::string& root : {std::string("\"") + std::string(64, '0') + "\"", root_json(31), root_json(33),
                                  root_json(32, 256)}) {
    const std::string text = R"({"stream_id":"s","subscriber_key_id":"sub","epoch":2,"k":5,"chunk_root":)" + root +
                             R"(,"signature":)" + sig_json() + "}";
    EXPECT_FALSE(json::read_record<DeliveryReceipt>(text).has_value()) << root;
  }
  // Several members are absent; the error names subscriber_key_id, the one that follows stream_id
  // in the written order.
  auto missing = json::read_record<DeliveryReceipt>(R"({"stream_id":"s"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("missing field `subscriber_key_id`"), std::string::npos);
}

}  // namespace
}  // namespace orvim::persist::blob
