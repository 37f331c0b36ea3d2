// ML-KEM-768 against the Wycheproof vectors (key generation from seeds,
// encapsulation with fixed m, decapsulation from seed keys and from expanded
// keys, including the modulus and length checks), on the portable and on the
// AVX2 path, plus the wrapper's error texts and its RNG gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/pq_cpu.hpp"
#include "orvim-crypto/primitives.hpp"
#include "orvim-crypto/tests/pq_paths.hpp"
#include "testing/vectors.hpp"

namespace orvim::crypto {
namespace {

using testing::load_vectors;
using testing::unhex;

// Checks ML-KEM-768 against recorded vectors, then with fresh keys, bad lengths and a closed RNG
// gate. The vector tests hand a lambda to on_every_path, which forces one code path after another
// and passes its name, so a failure shows which implementation disagrees. An ASSERT inside the
// lambda leaves the lambda only: the rest of that path's vectors are dropped, while the next path
// still runs. arr32 cuts seeds and m into the 32-byte arrays that keygen and encaps take; it
// checks no length, so b must hold at least off + 32 bytes.
std::array<std::uint8_t, 32> arr32(const Bytes& b, std::size_t off = 0) {
  std::array<std::uint8_t, 32> a{};
  std::copy(b.begin() + off, b.begin() + off + 32, a.begin());
  return a;
}

Bytes bytes_of(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(MlKem768Vectors, KeyGenFromSeeds) {
  const auto j = load_vectors("wycheproof/mlkem_768_keygen_seed_test.json");
  on_every_path([&](const char* path) {
    int ran = 0;
    for (const auto& g : j["testGroups"]) {
      for (const auto& t : g["tests"]) {
        const Bytes seed = unhex(t["seed"]);
        // Must come before the two arr32 calls, which would read a shorter seed past its end.
        // Bytes 0 to 31 become the first argument, bytes 32 to 63 the second.
        ASSERT_EQ(seed.size(), 64u);
        const auto kp = mlkem768_internal::keygen(arr32(seed, 0), arr32(seed, 32));
        EXPECT_EQ(kp.encapsulation_key, unhex(t["ek"])) << path << " tc " << t["tcId"];
        EXPECT_EQ(bytes_of(kp.decapsulation_key), unhex(t["dk"])) << path << " tc " << t["tcId"];
        ++ran;
      }
    }
    std::printf("[mlkem768] %s: %d keygen vectors\n", path, ran);
  });
}

TEST(MlKem768Vectors, EncapsulationWithModulusCheck) {
  const auto j = load_vectors("wycheproof/mlkem_768_encaps_test.json");
  on_every_path([&](const char* path) {
    int ran = 0;
    for (const auto& g : j["testGroups"]) {
      for (const auto& t : g["tests"]) {
        const Bytes ek = unhex(t["ek"]);
        const bool valid = t["result"] == "valid";
        EXPECT_EQ(mlkem768_internal::encapsulation_key_valid(ek), valid) << path << " tc " << t["tcId"];
        if (valid) {
          // With m given, encapsulation uses no randomness, so ciphertext and shared secret can be
          // compared byte for byte.
          const auto r = mlkem768_internal::encaps(ek, arr32(unhex(t["m"])));
          ASSERT_TRUE(r.has_value()) << path << " tc " << t["tcId"];
          const auto& enc = *r;
          EXPECT_EQ(enc.ciphertext, unhex(t["c"])) << path << " tc " << t["tcId"];
          EXPECT_EQ(bytes_of(enc.shared_secret), unhex(t["K"])) << path << " tc " << t["tcId"];
        } else {
          // The internal and the public entry point refuse the same keys.
          EXPECT_FALSE(mlkem768_internal::encaps(ek, {}).has_value()) << path << " tc " << t["tcId"];
          // The public call takes no m, so its output could not be held against a vector; a
          // refusal can, and its error kind is checked as well.
          const auto r = mlkem768_encapsulate(ek);
          ASSERT_FALSE(r.has_value()) << path << " tc " << t["tcId"];
          EXPECT_EQ(r.error().kind, CryptoErrorKind::InvalidPublicKey);
        }
        ++ran;
      }
    }
    std::printf("[mlkem768] %s: %d encapsulation vectors\n", path, ran);
  });
}

TEST(MlKem768Vectors, DecapsulationFromSeedKeys) {
  const auto j = load_vectors("wycheproof/mlkem_768_test.json");
  on_every_path([&](const char* path) {
    int ran = 0;
    for (const auto& g : j["testGroups"]) {
      for (const auto& t : g["tests"]) {
        const Bytes seed = unhex(t["seed"]);
        const Bytes c = unhex(t["c"]);
        const auto r = mlkem768_decapsulate(seed, c);
        // The key expanded once must give the same secret or the same error.
        const auto key = MlKem768DecapsulationKey::from_private_key(seed);
        // If the seed was refused there is no key to call, so its error is carried over into the
        // result type of decapsulate. The checks below then treat a bad key and a bad ciphertext
        // alike.
        const auto cached = key ? key->decapsulate(c) : Result<SecretBytes, CryptoError>(unexpected(key.error()));
        // Has to be fatal: the next lines read *cached or cached.error() according to r alone,
        // which holds only when both have the same outcome.
        ASSERT_EQ(cached.has_value(), r.has_value()) << path << " tc " << t["tcId"];
        if (r) {
          EXPECT_EQ(*cached, *r) << path << " tc " << t["tcId"];
        } else {
          EXPECT_EQ(cached.error(), r.error()) << path << " tc " << t["tcId"];
        }
        if (t["result"] == "valid") {
          ASSERT_TRUE(r.has_value()) << path << " tc " << t["tcId"] << ": " << r.error().message();
          EXPECT_EQ(bytes_of(*r), unhex(t["K"])) << path << " tc " << t["tcId"];
          if (t.contains("ek")) {
            const auto kp = mlkem768_internal::keygen(arr32(seed, 0), arr32(seed, 32));
            EXPECT_EQ(kp.encapsulation_key, unhex(t["ek"])) << path << " tc " << t["tcId"];
            // key can be dereferenced here: r succeeded, so cached did too, and cached succeeds
            // only when there is a key.
            EXPECT_TRUE(std::ranges::equal(key->public_key(), kp.encapsulation_key)) << path << " tc " << t["tcId"];
          }
        } else {
          ASSERT_FALSE(r.has_value()) << path << " tc " << t["tcId"];
          // The key length is judged before the ciphertext: a 63-byte seed gives InvalidPrivateKey
          // whatever c holds. With a 64-byte seed the fault must lie in c, hence
          // SerializationError.
          const auto want = seed.size() != 64 ? CryptoErrorKind::InvalidPrivateKey : CryptoErrorKind::SerializationError;
          EXPECT_EQ(r.error().kind, want) << path << " tc " << t["tcId"];
        }
        ++ran;
      }
    }
    std::printf("[mlkem768] %s: %d decapsulation vectors (seed keys)\n", path, ran);
  });
}

TEST(MlKem768Vectors, DecapsulationFromExpandedKeys) {
  const auto j = load_vectors("wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  on_every_path([&](const char* path) {
    int ran = 0;
    for (const auto& g : j["testGroups"]) {
      for (const auto& t : g["tests"]) {
        const auto r = mlkem768_internal::decaps_expanded(unhex(t["dk"]), unhex(t["c"]));
        if (t["result"] == "valid") {
          ASSERT_TRUE(r.has_value()) << path << " tc " << t["tcId"] << ": " << r.error().message();
          EXPECT_EQ(bytes_of(*r), unhex(t["K"])) << path << " tc " << t["tcId"];
        } else {
          EXPECT_FALSE(r.has_value()) << path << " tc " << t["tcId"];
        }
        ++ran;
      }
    }
    std::printf("[mlkem768] %s: %d decapsulation vectors (expanded keys)\n", path, ran);
  });
}

TEST(MlKem768, RoundTripAndImplicitRejection) {
  on_every_path([&](const char* path) {
    for (int i = 0; i < 5; ++i) {
      auto kp = mlkem768_generate_keypair();
      ASSERT_TRUE(kp.has_value());
      EXPECT_EQ(kp->private_key.size(), 64u);
      EXPECT_EQ(kp->public_key.size(), 1184u);
      auto enc = mlkem768_encapsulate(kp->public_key);
      ASSERT_TRUE(enc.has_value());
      EXPECT_EQ(enc->ciphertext.size(), 1088u);
      auto dec = mlkem768_decapsulate(kp->private_key.view(), enc->ciphertext);
      ASSERT_TRUE(dec.has_value());
      EXPECT_EQ(*dec, enc->shared_secret) << path;
      Bytes flipped = enc->ciphertext;
      // Flips the lowest bit of byte 0, 200, 400, 600 or 800, one place per round, all below the
      // ciphertext length of 1088. A round with i = 6 would index byte 1200, past the end.
      flipped[i * 200] ^= 0x01;
      // ML-KEM answers an altered ciphertext of the right length with a pseudorandom secret
      // instead of an error, so the caller notices the change only because the two secrets differ.
      auto rejected = mlkem768_decapsulate(kp->private_key.view(), flipped);
      ASSERT_TRUE(rejected.has_value()) << "a wrong ciphertext is not an error";
      EXPECT_FALSE(*rejected == enc->shared_secret) << path;
      EXPECT_EQ(rejected->size(), 32u);
    }
  });
}

TEST(MlKem768, ErrorTexts) {
  const Bytes good_key(64, 7);
  struct Case {
    const char* name;
    // An encapsulation case reads pk_len only, a decapsulation case sk_len and ct_len; the unread
    // lengths are 0 in the table.
    std::size_t pk_len, sk_len, ct_len;
    bool encaps;
    CryptoErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"short public key", 1183, 0, 0, true, CryptoErrorKind::InvalidPublicKey,
       "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)"},
      {"empty public key", 0, 0, 0, true, CryptoErrorKind::InvalidPublicKey,
       "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 0)"},
      {"short private key beats bad ciphertext", 0, 63, 5, false, CryptoErrorKind::InvalidPrivateKey,
       "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 63)"},
      {"short ciphertext", 0, 64, 1087, false, CryptoErrorKind::SerializationError,
       "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
      {"long ciphertext", 0, 64, 1089, false, CryptoErrorKind::SerializationError,
       "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1089)"},
  };
  for (const auto& c : cases) {
    CryptoError err;
    if (c.encaps) {
      auto r = mlkem768_encapsulate(Bytes(c.pk_len, 0));
      ASSERT_FALSE(r.has_value()) << c.name;
      err = r.error();
    } else {
      auto r = mlkem768_decapsulate(Bytes(c.sk_len, 1), Bytes(c.ct_len, 2));
      ASSERT_FALSE(r.has_value()) << c.name;
      err = r.error();
    }
    EXPECT_EQ(err.kind, c.kind) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
  }
  // A first twelve-bit value of 4095 (not below q).
  Bytes ek(1184, 0);
  // Coefficients are packed in twelve bits, low bits first: byte 0 gives the low eight and the low
  // half of byte 1 the upper four, so 0xFF + (0x0F << 8) = 4095, while q is 3329. The length of
  // 1184 is right, so it is the modulus check that refuses this key.
  ek[0] = 0xFF;
  ek[1] = 0x0F;
  auto r = mlkem768_encapsulate(ek);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid public key: ML-KEM-768 pubkey invalid");
}

TEST(MlKem768, ClosedRngGateRefusesKeygenAndEncapsButNotDecaps) {
  // Key pair and ciphertext are made while the gate is open, since neither could be produced after
  // the store below.
  auto kp = mlkem768_generate_keypair();
  ASSERT_TRUE(kp.has_value());
  auto enc = mlkem768_encapsulate(kp->public_key);
  ASSERT_TRUE(enc.has_value());
  rng_health_state().store(2, std::memory_order_release);
  const std::string refusal =
      "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM keygen/encaps";
  auto g = mlkem768_generate_keypair();
  auto e = mlkem768_encapsulate(Bytes(5, 0));  // the gate comes before the length check
  auto d = mlkem768_decapsulate(kp->private_key.view(), enc->ciphertext);
  // Reopens the gate before the first assertion on the results. A failing ASSERT returns from the
  // test, and with the state still at 2 later tests in the same process would be refused their
  // keys.
  rng_health_state().store(0, std::memory_order_release);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind, CryptoErrorKind::RngHealthCheckFailed);
  EXPECT_EQ(g.error().message(), refusal);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), refusal);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, enc->shared_secret);
}

}  // namespace
}  // namespace orvim::crypto
