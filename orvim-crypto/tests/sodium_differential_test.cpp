// Ed25519 and X25519 run on libsodium, whose accept/reject rules differ from
// our strict ones in a few documented places. These tests run every
// Wycheproof vector through both libraries directly, pin down exactly where
// their decisions differ, and check that our functions decide each of those
// cases by our rules:
//   1. X25519 with a small-order peer key: libsodium reports a failure for
//      the all-zero result; we return the zeros, as RFC 7748 computes.
//   2. Ed25519 with a small-order key A or a small-order R: libsodium refuses
//      outright; our rule has no small-order check, so the cofactorless
//      equation decides (through OpenSSL).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"
#include "testing/vectors.hpp"

namespace orvim::crypto {
namespace {

using orvim::testing::load_vectors;
using orvim::testing::unhex;

bool openssl_ed25519(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

bool sodium_ed25519(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
  return pk.size() == 32 && sig.size() == 64 &&
         crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

TEST(SodiumDifferential, WycheproofEd25519DecisionsAgreeEverywhere) {
  ASSERT_GE(sodium_init(), 0);
  const auto file = load_vectors("wycheproof/ed25519_test.json");
  int ran = 0;
  for (const auto& g : file["testGroups"]) {
    const Bytes pk = unhex(g["publicKey"]["pk"]);
    for (const auto& t : g["tests"]) {
      const Bytes msg = unhex(t["msg"]), sig = unhex(t["sig"]);
      const bool ossl = openssl_ed25519(pk, msg, sig), sodium = sodium_ed25519(pk, msg, sig);
      EXPECT_EQ(ossl, sodium) << "tcId " << t["tcId"] << ": a new difference needs a settled rule";
      EXPECT_EQ(ossl, t["result"] == "valid") << "tcId " << t["tcId"];
      const auto ours = verify_ed25519(pk, msg, sig);
      EXPECT_EQ(ours.has_value() && *ours, ossl) << "tcId " << t["tcId"];
      ++ran;
    }
  }
  EXPECT_EQ(ran, file.value("numberOfTests", -1));
}

TEST(SodiumDifferential, WycheproofX25519DiffersOnlyOnTheAllZeroResult) {
  ASSERT_GE(sodium_init(), 0);
  const auto file = load_vectors("wycheproof/x25519_test.json");
  int ran = 0, zero_results = 0;
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      const Bytes priv = unhex(t["private"]), pub = unhex(t["public"]), shared = unhex(t["shared"]);
      std::uint8_t out[32];
      const int rc = crypto_scalarmult_curve25519(out, priv.data(), pub.data());
      const bool zero = shared == Bytes(32, 0);
      EXPECT_EQ(rc != 0, zero) << "tcId " << t["tcId"] << ": libsodium refuses exactly the all-zero results";
      if (rc == 0) {
        EXPECT_EQ(Bytes(out, out + 32), shared) << "tcId " << t["tcId"];
      }
      const SecretBytes ours = x25519_shared_secret(priv, pub);
      EXPECT_EQ(Bytes(ours.view().begin(), ours.view().end()), shared) << "tcId " << t["tcId"];
      zero_results += zero ? 1 : 0;
      ++ran;
    }
  }
  EXPECT_EQ(ran, file.value("numberOfTests", -1));
  EXPECT_GT(zero_results, 0);
  std::printf("[sodium] x25519: %d of %d vectors have the all-zero result libsodium reports as a failure\n",
              zero_results, ran);
}

// s = k·a mod l for the signature (R, s) over `msg` by the key of `seed`,
// where k = SHA-512(R ‖ A ‖ M): with R the identity, [s]B − [k]A = O = R.
Bytes scalar_for_identity_r(const Bytes& seed, const Bytes& pub, const Bytes& r, const Bytes& msg) {
  const auto h = sha512(seed);
  std::uint8_t a_le[32];
  std::copy(h.begin(), h.begin() + 32, a_le);
  a_le[0] &= 248, a_le[31] &= 127, a_le[31] |= 64;
  const auto k_hash = sha512(concat(concat(r, pub), msg));
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto le = [](const std::uint8_t* p, int n) { return Bn(BN_lebin2bn(p, n, nullptr), BN_free); };
  const Bytes l_le = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bn a = le(a_le, 32), k = le(k_hash.data(), 64), l = le(l_le.data(), 32), s(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BN_mod_mul(s.get(), k.get(), a.get(), l.get(), ctx.get());
  Bytes out(32);
  BN_bn2lebinpad(s.get(), out.data(), 32);
  return out;
}

TEST(SodiumDifferential, SmallOrderKeysAndRAreDecidedByTheEquation) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes base = unhex("5866666666666666666666666666666666666666666666666666666666666666");
  const Bytes msg = to_bytes("small order");
  Bytes one(32, 0);
  one[0] = 1;

  // A = identity: [S]B − [k]O = [S]B, so R = B and S = 1 verifies for any M.
  const Bytes sig_identity_key = concat(base, one);
  // R = identity with a real key: S = k·a.
  const Bytes seed(32, 0x33);
  const Bytes pub = *ed25519_public_key(seed);
  const Bytes sig_identity_r = concat(identity, scalar_for_identity_r(seed, pub, identity, msg));
  // An order-8 key with a signature that does not satisfy the equation.
  const Bytes order8 = unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");

  struct Case {
    const char* name;
    Bytes pk, sig;
    bool want;
  } cases[] = {
      {"identity key, R = B, S = 1", identity, sig_identity_key, true},
      {"identity key, other S", identity, concat(base, Bytes(32, 2)), false},
      {"identity R, S = k·a", pub, sig_identity_r, true},
      {"order-8 key, unrelated signature", order8, concat(base, one), false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sodium_ed25519(c.pk, msg, c.sig)) << c.name << ": libsodium refuses small order";
    EXPECT_EQ(openssl_ed25519(c.pk, msg, c.sig), c.want) << c.name;
    const auto ours = verify_ed25519(c.pk, msg, c.sig);
    ASSERT_TRUE(ours.has_value()) << c.name << ": " << ours.error().message();
    EXPECT_EQ(*ours, c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvim::crypto
