// Hybrid verification through the federation directory: the key record
// supplies the public keys, an unknown key and a failing lookup have their
// own texts, and the policy still decides about a classical-only key.
#include <gtest/gtest.h>

#include "directory_support.hpp"
#include "persist/engine/directory_verify.hpp"

namespace orvim::persist::engine {
namespace {

using namespace federation::testing;

TEST(EngineDirectoryVerify, KeyRecordSuppliesThePublicKeys) {
  auto dir = open_directory();
  const Signer hybrid("hybrid-node", 0x11);
  const Signer classical("classic-node", 0x22);
  ASSERT_TRUE(dir->put_public_key(key_record(hybrid, "agent", hybrid)).has_value());
  ASSERT_TRUE(dir->put_public_key(key_record(classical, "agent", classical, /*hybrid=*/false)).has_value());

  const Bytes msg = to_bytes("canonical record bytes");
  auto [ed, pq] = hybrid.sign(msg);
  auto ok = verify_hybrid_with_directory_sqlite(*dir, msg, "hybrid-node", ed, pq, verify::HybridPolicy::strict());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->kind, verify::HybridOutcomeKind::HybridVerified);

  // Another key's record does not verify this signature.
  auto [ed2, pq2] = classical.sign(msg);
  auto wrong = verify_hybrid_with_directory(*dir, msg, "hybrid-node", ed2, pq2, verify::HybridPolicy::strict());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, verify::HybridVerifyErrorKind::Crypto);

  auto unknown = verify_hybrid_with_directory(*dir, msg, "nobody", ed, pq, verify::HybridPolicy::strict());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), "verify_hybrid_crypto");
  EXPECT_EQ(unknown.error().message, "crypto: verify_unknown_key");

  // A classical-only key: the strict policy refuses, the fallback accepts.
  auto strict = verify_hybrid_with_directory(*dir, msg, "classic-node", ed2, std::nullopt, verify::HybridPolicy::strict());
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, verify::HybridVerifyErrorKind::PendingRejected);
  auto fallback = verify_hybrid_with_directory(*dir, msg, "classic-node", ed2, std::nullopt,
                                               verify::HybridPolicy::ed25519_fallback());
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->kind, verify::HybridOutcomeKind::Ed25519Fallback);
}

TEST(EngineDirectoryVerify, FailingLookupIsReportedWithItsText) {
  auto conn = open_store();
  auto dir = open_directory(conn);
  {
    auto locked = conn->lock();
    ASSERT_TRUE(locked->execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE federation_keys").has_value());
  }
  auto r = verify_hybrid_with_directory(*dir, to_bytes("m"), "any", "AA==", std::nullopt, verify::HybridPolicy::strict());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, verify::HybridVerifyErrorKind::Crypto);
  EXPECT_TRUE(r.error().message.starts_with("crypto: federation directory lookup: ")) << r.error().message;
}

}  // namespace
}  // namespace orvim::persist::engine
