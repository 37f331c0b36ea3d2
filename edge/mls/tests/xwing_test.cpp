// X-Wing: encapsulation round trips, implicit rejection, the combiner's
// input order, and HPKE base mode over it.
#include <gtest/gtest.h>

#include "edge/mls/hpke.hpp"
#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::mls {
namespace {

// Gives n bytes counting up from start, wrapping after 255: seq(64, 100) runs from 100 to 163.
Bytes seq(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

TEST(MlsXWing, RoundTripAndImplicitRejection) {
  auto kp = kem_derive_key_pair(KemId::XWing, seq(32, 1));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->private_key.size(), xwing::kSeedLen);
  EXPECT_EQ(kp->public_key.size(), xwing::kPublicKeyLen);
  // Derivation is deterministic and depends on every input byte.
  EXPECT_EQ(kem_derive_key_pair(KemId::XWing, seq(32, 1))->public_key, kp->public_key);
  EXPECT_NE(kem_derive_key_pair(KemId::XWing, seq(32, 2))->public_key, kp->public_key);

  auto e = kem_encap(KemId::XWing, kp->public_key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->enc.size(), xwing::kCiphertextLen);
  auto ss = kem_decap(KemId::XWing, e->enc, kp->private_key.view());
  ASSERT_TRUE(ss);
  EXPECT_TRUE(ct_equal(ss->view(), e->shared_secret.view()));

  // A flipped bit in either half yields a different secret, not an error.
  for (std::size_t pos : {std::size_t{10}, xwing::kCiphertextLen - 5}) {
    // Position 10 lies in the ML-KEM ciphertext, which rejects implicitly by returning an
    // unrelated secret. The other lies in the trailing 32 bytes, the X25519 share, which the
    // combiner hashes directly.
    Bytes bad = e->enc;
    bad[pos] ^= 1;
    auto other = kem_decap(KemId::XWing, bad, kp->private_key.view());
    ASSERT_TRUE(other);
    EXPECT_FALSE(ct_equal(other->view(), e->shared_secret.view())) << pos;
  }
  // Wrong lengths, unlike altered contents, are reported as errors; one byte short is enough.
  EXPECT_FALSE(kem_decap(KemId::XWing, Bytes(xwing::kCiphertextLen - 1), kp->private_key.view()));
  EXPECT_FALSE(kem_encap(KemId::XWing, Bytes(xwing::kPublicKeyLen - 1)));
}

// The shared secret is SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\"),
// recomputed here from the two component KEMs.
TEST(MlsXWing, CombinerMatchesComponentKems) {
  const Bytes seed = seq(32, 7);
  // The first 32 bytes are the ML-KEM message and the last 32 the X25519 ephemeral private key, so
  // encapsulation is repeatable.
  const Bytes eseed = seq(64, 100);
  auto pk = xwing::public_key_from_seed(seed);
  ASSERT_TRUE(pk);
  auto e = xwing::encapsulate_derand(*pk, eseed);
  ASSERT_TRUE(e);

  // SHAKE256 stretches the seed to 96 bytes: 0 to 31 are d, 32 to 63 are z, and 64 to 95 are the
  // X25519 private key.
  SecretBytes expanded(96);
  crypto::Shake256 shake;
  shake.absorb(seed);
  shake.squeeze(expanded.span());
  std::array<std::uint8_t, 32> d{}, z{}, m{};
  std::copy_n(expanded.data(), 32, d.begin());
  std::copy_n(expanded.data() + 32, 32, z.begin());
  std::copy_n(eseed.begin(), 32, m.begin());
  const auto mk = crypto::mlkem768_internal::keygen(d, z);
  const ByteSpan sk_x(expanded.data() + 64, 32);
  const Bytes pk_x = crypto::x25519_public_key(sk_x);
  // The ML-KEM part comes first in both the public key and the ciphertext; swapping the halves
  // would break this comparison and the one on enc.
  EXPECT_EQ(*pk, concat(mk.encapsulation_key, pk_x));
  auto enc_m = crypto::mlkem768_internal::encaps(mk.encapsulation_key, m);
  ASSERT_TRUE(enc_m);
  const ByteSpan ek_x = ByteSpan(eseed).subspan(32);
  const Bytes ct_x = crypto::x25519_public_key(ek_x);
  EXPECT_EQ(e->enc, concat(enc_m->ciphertext, ct_x));
  // Computed from the sender's side, with the ephemeral private key and the recipient's public
  // key.
  const SecretBytes ss_x = crypto::x25519_shared_secret(ek_x, pk_x);
  crypto::Sha3_256 h;
  h.absorb(enc_m->shared_secret.view());
  h.absorb(ss_x.view());
  h.absorb(ct_x);
  h.absorb(pk_x);
  // Each doubled backslash is one character, so six bytes are absorbed, after everything else.
  h.absorb(as_bytes("\\.//^\\"));
  const auto want = h.finish();
  EXPECT_TRUE(ct_equal(e->shared_secret.view(), want));
  // The seed itself serves as the private key, so decapsulation has to expand it again and reach
  // the same secret.
  auto back = kem_decap(KemId::XWing, e->enc, seed);
  ASSERT_TRUE(back);
  EXPECT_TRUE(ct_equal(back->view(), want));
}

TEST(MlsXWing, HpkeBaseModeRoundTrip) {
  const HpkeSuite suite{KemId::XWing, AeadId::ChaCha20Poly1305};
  auto kp = kem_generate_key_pair(KemId::XWing);
  ASSERT_TRUE(kp);
  auto ct = hpke_seal_base(suite, kp->public_key, to_bytes("info"), to_bytes("aad"), to_bytes("secret"));
  ASSERT_TRUE(ct);
  auto pt = hpke_open_base(suite, ct->kem_output, kp->private_key.view(), to_bytes("info"), to_bytes("aad"),
                           ct->ciphertext);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, to_bytes("secret"));
  // Only the info differs from the call that succeeded. It enters the HPKE key schedule, so the
  // derived key no longer fits the ciphertext.
  EXPECT_FALSE(hpke_open_base(suite, ct->kem_output, kp->private_key.view(), to_bytes("other"), to_bytes("aad"),
                              ct->ciphertext));
}

}  // namespace
}  // namespace orvim::mls
