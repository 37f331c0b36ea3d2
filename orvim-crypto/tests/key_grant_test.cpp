/*
 * Checks that a DEK wrapped for a recipient comes back only with the matching keys, in a v1 form
 * over X25519 and a v2 form that adds ML-KEM-768. The tests wrap, change a copy of the result or
 * swap a key, and unwrap again; changes to the wrapped fields end in one shared tag error, while
 * malformed lengths and refused keys have errors of their own. The KEK derivations are compared
 * with the session key ones on equal inputs. The last test sends both forms through their JSON
 * text and back. Key pairs are generated afresh in each test, so no state passes between tests.
 */
#include "orvim-crypto/key_grant.hpp"

#include <gtest/gtest.h>

#include "orvim-crypto/kex.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::crypto {
namespace {

// Compared as a whole string, so unwrap must give exactly this text whichever of the listed causes
// applies.
constexpr const char* kTagMismatch =
    "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched ephemeral_public_key)";

Bytes bytes_of(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }
// Gives 32 consecutive byte values from seed, modulo 256: dek_of(7) is 7 to 38. Different seeds
// give different DEKs.
Bytes dek_of(std::uint8_t seed) {
  Bytes d(32);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
  return d;
}

TEST(KeyGrant, V1RoundTripAndTampering) {
  const auto rx = *x25519_generate_keypair();
  const auto other = *x25519_generate_keypair();
  const Bytes dek = dek_of(7);
  auto w = wrap_dek_v1(rx.public_key, dek);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->ephemeral_public_key.size(), 32u);
  EXPECT_EQ(w->nonce.size(), 12u);
  // 32 bytes of DEK plus the 16-byte GCM tag.
  EXPECT_EQ(w->ciphertext.size(), 48u);
  EXPECT_EQ(bytes_of(*unwrap_dek_v1(rx.secret.view(), *w)), dek);

  // The same DEK for the same recipient must still give a new ephemeral key and nonce, and so a
  // different ciphertext. A repeated nonce under one key would break AES-GCM.
  auto w2 = wrap_dek_v1(rx.public_key, dek);
  EXPECT_NE(w2->ephemeral_public_key, w->ephemeral_public_key);
  EXPECT_NE(w2->nonce, w->nonce);
  EXPECT_NE(w2->ciphertext, w->ciphertext);

  EXPECT_EQ(unwrap_dek_v1(other.secret.view(), *w).error().message(), kTagMismatch);
  // One change for each field, plus a ciphertext cut to 15 bytes, which is too short to hold even
  // the 16-byte tag. That last one must also report the tag error, not a length error.
  for (auto mutate : std::initializer_list<void (*)(KeyGrantWrap&)>{
           [](KeyGrantWrap& g) { g.ephemeral_public_key[3] ^= 1; }, [](KeyGrantWrap& g) { g.nonce[0] ^= 1; },
           [](KeyGrantWrap& g) { g.ciphertext[47] ^= 1; }, [](KeyGrantWrap& g) { g.ciphertext.resize(15); }}) {
    // A fresh copy each time, so that a failure comes from this one change and not from an earlier
    // one.
    KeyGrantWrap g = *w;
    mutate(g);
    auto out = unwrap_dek_v1(rx.secret.view(), g);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kTagMismatch);
  }
}

TEST(KeyGrant, V1WrongDekLengthAndLowOrderKeys) {
  const auto rx = *x25519_generate_keypair();
  // Seal 16 bytes under the right KEK by hand.
  const auto eph = *x25519_generate_keypair();
  // The sender's half of v1: the ephemeral secret with the recipient's public key gives the same
  // shared secret that unwrap gets from the recipient's secret and the ephemeral public key. The
  // KEK also takes in both public keys.
  const SecretBytes ss = x25519_shared_secret(eph.secret.view(), rx.public_key);
  const SecretBytes kek = *derive_grant_kek_v1(ss.view(), eph.public_key, rx.public_key);
  const Bytes nonce(12, 9);
  // The tag is genuine, so unwrap gets past the AEAD and only then finds 16 bytes where it needs
  // 32.
  KeyGrantWrap g{eph.public_key, nonce, *aes256_gcm_seal(kek.view(), nonce, Bytes(16, 1))};
  EXPECT_EQ(unwrap_dek_v1(rx.secret.view(), g).error().message(), "key_grant unwrap: expected 32-byte DEK, got 16 bytes");

  // Wrapping to a low-order key (all-zero shared secret, RFC 7748 section
  // 6.1) is refused; unwrapping a grant whose ephemeral key was swapped for
  // one is a changed ephemeral key like any other.
  const Bytes zero(32, 0);
  auto bad_wrap = wrap_dek_v1(zero, dek_of(1));
  ASSERT_FALSE(bad_wrap);
  EXPECT_EQ(bad_wrap.error().kind, KeyGrantErrorKind::Crypto);
  // The grant still holds the 16-byte DEK, yet the tag error is expected: the key exchange fails
  // before the length of the plaintext can matter.
  g.ephemeral_public_key = zero;
  EXPECT_EQ(unwrap_dek_v1(rx.secret.view(), g).error().message(), kTagMismatch);
}

TEST(KeyGrant, V2RoundTripAndTampering) {
  const auto rx = *x25519_generate_keypair();
  const auto kem = *mlkem768_generate_keypair();
  const auto other_kem = *mlkem768_generate_keypair();
  const Bytes dek = dek_of(42);
  auto w = wrap_dek_v2(rx.public_key, kem.public_key, dek);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->ml_kem_ciphertext.size(), 1088u);
  EXPECT_EQ(w->ciphertext.size(), 48u);
  EXPECT_EQ(bytes_of(*unwrap_dek_v2(rx.secret.view(), kem.private_key.view(), kem.public_key, *w)), dek);

  KeyGrantWrapV2 flipped = *w;
  // ML-KEM decapsulation does not report an altered ciphertext of the right length; it returns a
  // different secret. The KEK is then wrong and the change shows up at the tag.
  flipped.ml_kem_ciphertext[5] ^= 0x80;
  EXPECT_EQ(unwrap_dek_v2(rx.secret.view(), kem.private_key.view(), kem.public_key, flipped).error().message(),
            kTagMismatch);
  KeyGrantWrapV2 low_order = *w;
  low_order.ephemeral_public_key.assign(32, 0);
  EXPECT_EQ(unwrap_dek_v2(rx.secret.view(), kem.private_key.view(), kem.public_key, low_order).error().message(),
            kTagMismatch);
  // Both secrets are right here. The recipient's ML-KEM public key is itself an input to the KEK,
  // so passing another one is enough to fail the tag.
  EXPECT_EQ(unwrap_dek_v2(rx.secret.view(), kem.private_key.view(), other_kem.public_key, *w).error().message(),
            kTagMismatch);
  // A key of the wrong length is a caller's error, kept apart from the tag mismatch: the kind is
  // Crypto and the underlying error stays readable in its crypto member.
  auto short_priv = unwrap_dek_v2(rx.secret.view(), ByteSpan(kem.private_key.view()).first(63), kem.public_key, *w);
  ASSERT_FALSE(short_priv);
  EXPECT_EQ(short_priv.error().kind, KeyGrantErrorKind::Crypto);
  EXPECT_EQ(short_priv.error().crypto.kind, CryptoErrorKind::InvalidPrivateKey);

  auto short_pub = wrap_dek_v2(rx.public_key, ByteSpan(kem.public_key).first(1183), dek);
  ASSERT_FALSE(short_pub);
  EXPECT_EQ(short_pub.error().message(),
            "key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)");
}

TEST(KeyGrant, LabelsKeepGrantAndSessionKeysApart) {
  // Both derivations get identical inputs, so only what each function adds itself can make the
  // keys differ.
  const Bytes ss(32, 5), eph(32, 6), rp(32, 7);
  EXPECT_NE(bytes_of(*derive_grant_kek_v1(ss, eph, rp)), bytes_of(*derive_classical_session_key(ss, eph, rp)));
  const Bytes ct(1088, 8), kp(1184, 9);
  EXPECT_NE(bytes_of(*derive_grant_kek_v2(ss, ss, eph, rp, ct, kp)),
            bytes_of(*derive_hybrid_session_key(ss, ss, eph, rp, ct, kp)));
}

}  // namespace
}  // namespace orvim::crypto

namespace orvim::crypto {
namespace {

TEST(KeyGrantJson, EnvelopesRoundTripAndNameMissingKeys) {
  const auto rx = *x25519_generate_keypair();
  const auto kem = *mlkem768_generate_keypair();
  auto w1 = *wrap_dek_v1(rx.public_key, dek_of(1));
  const std::string t1 = wrap_to_json(w1);
  // Matching the start of the raw text fixes the algorithm name and also the order of the first
  // two keys, which a parsed comparison would not see.
  EXPECT_TRUE(t1.starts_with(R"({"algorithm":"x25519-aes256-gcm-hkdf-sha256","ephemeral_public_key_b64":")")) << t1;
  EXPECT_EQ(*wrap_from_json(t1), w1);
  auto w2 = *wrap_dek_v2(rx.public_key, kem.public_key, dek_of(2));
  const std::string t2 = wrap_v2_to_json(w2);
  EXPECT_TRUE(t2.starts_with(R"({"algorithm":"x25519-mlkem768-aes256-gcm-hkdf-sha256","ephemeral_x25519_public_key_b64":")"));
  auto back = wrap_v2_from_json(t2);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, w2);
  EXPECT_EQ(bytes_of(*unwrap_dek_v2(rx.secret.view(), kem.private_key.view(), kem.public_key, *back)), dek_of(2));

  // "algorithm" is not consulted; each other key is required.
  EXPECT_TRUE(wrap_from_json(R"({"nonce_b64":"AA==","ciphertext_b64":"AA==","ephemeral_public_key_b64":"AA=="})"));
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text leaves out one key, which the error must name. The value AA== decodes to a single
  // byte, so the parser leaves field lengths unchecked.
  const Case cases[] = {
      {R"({"nonce_b64":"AA==","ciphertext_b64":"AA=="})", "wrap_json: missing ephemeral_public_key_b64"},
      {R"({"ephemeral_public_key_b64":"AA==","ciphertext_b64":"AA=="})", "wrap_json: missing nonce_b64"},
      {R"({"ephemeral_public_key_b64":"AA==","nonce_b64":"AA=="})", "wrap_json: missing ciphertext_b64"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_from_json(c.text).error(), c.error);
  EXPECT_EQ(wrap_v2_from_json(R"({"ephemeral_x25519_public_key_b64":"AA=="})").error(),
            "wrap_json: missing ml_kem_ciphertext_b64");
  // With every key absent, the error names the ephemeral key, the first one looked for.
  EXPECT_EQ(wrap_v2_from_json(R"({})").error(), "wrap_json: missing ephemeral_x25519_public_key_b64");
  // The nonce lacks its base64 padding. Only the prefix is compared, as the rest of the text is
  // the decoder's own.
  EXPECT_TRUE(wrap_from_json(R"({"nonce_b64":"AA","ciphertext_b64":"AA==","ephemeral_public_key_b64":"AA=="})")
                  .error()
                  .starts_with("wrap_json: nonce_b64 base64 decode: "));
}

}  // namespace
}  // namespace orvim::crypto
