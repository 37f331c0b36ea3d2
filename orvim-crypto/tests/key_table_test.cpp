// Kept verifying keys answer as the plain calls do, before and after the
// table is full, and a key seen again is not decoded again.
#include <gtest/gtest.h>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/key_table.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::crypto {
namespace {

TEST(KeptKeys, AnswerAsThePlainCallsAcrossAFullTable) {
  const Bytes msg = {1, 2, 3};
  // 70 keys, twice: more than the table holds, so entries are dropped and
  // decoded again on the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 70; ++i) {
      const auto kp = *mldsa65_keypair_from_seed(Bytes(32, static_cast<std::uint8_t>(i)));
      const Bytes pk = mldsa65_public_key_bytes(kp);
      Bytes sig = mldsa65_sign(kp, msg);
      const auto key = kept_mldsa65_key(pk);
      ASSERT_TRUE(key);
      EXPECT_TRUE(*key->verify(msg, sig)) << pass << " " << i;
      EXPECT_EQ(*key->verify(Bytes{1, 2, 4}, sig), *mldsa65_verify(pk, Bytes{1, 2, 4}, sig));
      sig[7] ^= 1;
      EXPECT_EQ(*key->verify(msg, sig), *mldsa65_verify(pk, msg, sig)) << pass << " " << i;
    }
  }
  // The last key of the second pass is the kept one, not a fresh decoding.
  const auto kp = *mldsa65_keypair_from_seed(Bytes(32, 69));
  EXPECT_EQ(kept_mldsa65_key(mldsa65_public_key_bytes(kp)).get(),
            kept_mldsa65_key(mldsa65_public_key_bytes(kp)).get());
}

TEST(KeptKeys, KeysThatDoNotDecodeAreNeverKept) {
  EXPECT_FALSE(kept_mldsa65_key(Bytes(1951, 0)));
  const auto kp = *mldsa65_keypair_from_seed(Bytes(32, 1));
  const Bytes pq = mldsa65_public_key_bytes(kp);
  EXPECT_FALSE(kept_hybrid_key(Bytes(31, 0), pq));
  Bytes not_a_point(32, 0xFF);
  not_a_point[31] = 0x7F;
  EXPECT_FALSE(kept_hybrid_key(not_a_point, pq));
  const Bytes ed = *ed25519_public_key(Bytes(32, 2));
  ASSERT_TRUE(kept_hybrid_key(ed, pq));
  // The pair is the identity: the same ML-DSA key beside another Ed25519
  // key is another entry.
  const Bytes ed2 = *ed25519_public_key(Bytes(32, 3));
  EXPECT_NE(kept_hybrid_key(ed, pq).get(), kept_hybrid_key(ed2, pq).get());
  EXPECT_EQ(kept_hybrid_key(ed2, pq)->ed25519_public_key(), ed2);
}

}  // namespace
}  // namespace orvim::crypto
