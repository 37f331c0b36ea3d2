// ML-DSA-65 against the Wycheproof vectors: key generation from seeds,
// signing from seeds and from expanded keys (deterministic and hedged, with
// contexts and external μ), and verification, each on the portable and on
// the AVX2 path; plus the wrapper's fixed error texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "orvim-crypto/mldsa65.hpp"
#include "orvim-crypto/pq_cpu.hpp"
#include "orvim-crypto/tests/pq_paths.hpp"
#include "testing/vectors.hpp"

namespace orvim::crypto {
namespace {

using testing::load_vectors;
using testing::unhex;

// A size mismatch is recorded as a failure, but the copy still stops at the shorter length and
// leaves the remaining bytes zero, so nothing is read or written out of range. It has to be
// EXPECT, since ASSERT cannot return from a function with a result.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const Bytes& b) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy(b.begin(), b.begin() + std::min(N, b.size()), a.begin());
  return a;
}

// The contains check must come first: operator[] on a const json object is undefined for a missing
// key.
std::string str(const nlohmann::json& t, const char* key) { return t.contains(key) ? t[key].get<std::string>() : ""; }

// Applies one signing vector to a key pair: μ, the signature, and that the
// signature verifies. Returns false when the vector was expected to fail.
void check_sign_vector(const MlDsa65KeyPair& kp, const Bytes& pk, const nlohmann::json& t, const char* path) {
  const auto id = t["tcId"].get<int>();
  const bool valid = t["result"] == "valid";
  const Bytes ctx = unhex(str(t, "ctx"));
  // Without rnd the array is zero-filled, which is FIPS 204's deterministic variant; with it,
  // signing is hedged but still reproducible from the vector.
  const std::array<std::uint8_t, 32> rnd = t.contains("rnd") ? arr<32>(unhex(t["rnd"])) : std::array<std::uint8_t, 32>{};
  // There is no message to recompute μ from, so signing and verification both start at μ. The
  // result field is not consulted on this branch: such a vector is expected to sign and verify.
  if (!t.contains("msg")) {  // μ-only vectors
    const auto mu = arr<64>(unhex(t["mu"]));
    const Bytes sig = mldsa65_internal::sign_mu(kp, mu, rnd);
    EXPECT_EQ(sig, unhex(t["sig"])) << path << " tc " << id;
    const auto v = mldsa65_internal::verify_mu(pk, mu, sig);
    EXPECT_TRUE(v.has_value() && *v) << path << " tc " << id;
    return;
  }
  const Bytes msg = unhex(t["msg"]);
  const auto signed_ = mldsa65_internal::sign(kp, msg, ctx, rnd);
  const auto mu = mldsa65_internal::compute_mu(pk, msg, ctx);
  // The context enters through μ, and FIPS 204 refuses one over 255 bytes before any hashing.
  // compute_mu gets the same message and context as sign, so the two must fail together.
  if (!valid) {
    EXPECT_FALSE(signed_.has_value()) << path << " tc " << id;
    EXPECT_FALSE(mu.has_value()) << path << " tc " << id;
    return;
  }
  // ASSERT returns from this helper only; the caller's loop carries on with the next vector.
  ASSERT_TRUE(signed_.has_value()) << path << " tc " << id;
  ASSERT_TRUE(mu.has_value());
  EXPECT_EQ(Bytes(mu->begin(), mu->end()), unhex(t["mu"])) << path << " tc " << id;
  EXPECT_EQ(*signed_, unhex(t["sig"])) << path << " tc " << id;
  // The plain calls take neither a context nor randomness, so they can be compared only on vectors
  // that need neither. Byte equality also shows that mldsa65_sign is deterministic.
  if (ctx.empty() && !t.contains("rnd")) {
    EXPECT_EQ(mldsa65_sign(kp, msg), *signed_) << path << " tc " << id;
    const auto v = mldsa65_verify(pk, msg, *signed_);
    EXPECT_TRUE(v.has_value() && *v) << path << " tc " << id;
  }
  const auto v = mldsa65_internal::verify(pk, msg, ctx, *signed_);
  EXPECT_TRUE(v.has_value() && *v) << path << " tc " << id;
}

TEST(MlDsa65Vectors, KeyGenAndSignFromSeeds) {
  const auto j = load_vectors("wycheproof/mldsa_65_sign_seed_test.json");
  on_every_path([&](const char* path) {
    int ran = 0;
    for (const auto& g : j["testGroups"]) {
      const Bytes seed = unhex(g["privateSeed"]);
      const Bytes pk = g["publicKey"].is_null() ? Bytes{} : unhex(g["publicKey"]);
      // Built inside the callback, so that key generation runs on each path and not just signing.
      // If a seed whose group has no public key were accepted, the comparison below against an
      // empty key would fail.
      auto kp = mldsa65_keypair_from_seed(seed);
      // A refused seed is right only if the group's vectors are all marked invalid. They still
      // count, so the printed totals include them.
      if (!kp) {
        for (const auto& t : g["tests"]) {
          EXPECT_EQ(t["result"], "invalid") << path << " tc " << t["tcId"];
          ++ran;
        }
        continue;
      }
      EXPECT_EQ(mldsa65_public_key_bytes(*kp), pk) << path;
      for (const auto& t : g["tests"]) {
        check_sign_vector(*kp, pk, t, path);
        ++ran;
      }
    }
    std::printf("[mldsa65] %s: %d sign-from-seed vectors\n", path, ran);
  });
}

TEST(MlDsa65Vectors, SignFromExpandedKeys) {
  const auto j = load_vectors("wycheproof/mldsa_65_sign_noseed_test.json");
  on_every_path([&](const char* path) {
    int ran = 0;
    for (const auto& g : j["testGroups"]) {
      // Groups whose key is refused carry no public key.
      const Bytes pk = g["publicKey"].is_null() ? Bytes(kMlDsa65PublicKeyLen, 0) : unhex(g["publicKey"]);
      // The expanded private key does not contain t1, so the public key has to be passed beside
      // it. The filler for a missing one has the proper length, which keeps the length of the
      // public key from being the reason for a refusal.
      auto kp = mldsa65_internal::keypair_from_expanded(unhex(g["privateKey"]), pk);
      if (!kp) {
        for (const auto& t : g["tests"]) {
          EXPECT_EQ(t["result"], "invalid") << path << " tc " << t["tcId"];
          ++ran;
        }
        continue;
      }
      for (const auto& t : g["tests"]) {
        check_sign_vector(*kp, pk, t, path);
        ++ran;
      }
    }
    std::printf("[mldsa65] %s: %d sign-from-expanded-key vectors\n", path, ran);
  });
}

TEST(MlDsa65Vectors, SeedKeysReencodeToTheExpandedForm) {
  // A seed key's skEncode matches the expanded key of the same vector set
  // (both files start with the key of seed 2a..2a).
  const auto seeded = load_vectors("wycheproof/mldsa_65_sign_seed_test.json");
  const auto expanded = load_vectors("wycheproof/mldsa_65_sign_noseed_test.json");
  const auto& g0 = seeded["testGroups"][0];
  const auto& e0 = expanded["testGroups"][0];
  // Guards the assumption that both files begin with the same key; if a new set of vectors changed
  // that, the comparison of secret keys below would mean nothing.
  ASSERT_EQ(g0["publicKey"], e0["publicKey"]);
  on_every_path([&](const char* path) {
    auto kp = mldsa65_keypair_from_seed(unhex(g0["privateSeed"]));
    ASSERT_TRUE(kp.has_value()) << path;
    // The encoding covers the expanded seed values as well as the packed s1, s2 and t0, so an
    // error in sampling or in packing shows up here.
    const auto sk = mldsa65_internal::secret_key_bytes(*kp);
    EXPECT_EQ(Bytes(sk.view().begin(), sk.view().end()), unhex(e0["privateKey"])) << path;
  });
}

TEST(MlDsa65Vectors, Verify) {
  const auto j = load_vectors("wycheproof/mldsa_65_verify_test.json");
  on_every_path([&](const char* path) {
    int ran = 0;
    for (const auto& g : j["testGroups"]) {
      const Bytes pk = unhex(g["publicKey"]);
      for (const auto& t : g["tests"]) {
        const Bytes msg = unhex(t["msg"]);
        const Bytes sig = unhex(t["sig"]);
        const bool valid = t["result"] == "valid";
        const auto r = mldsa65_internal::verify(pk, msg, unhex(str(t, "ctx")), sig);
        // The vectors say only valid or invalid, so an error and a plain false count alike as
        // invalid.
        EXPECT_EQ(r.has_value() && *r, valid) << path << " tc " << t["tcId"];
        if (!t.contains("ctx")) {
          const auto plain = mldsa65_verify(pk, msg, sig);
          EXPECT_EQ(plain.has_value() && *plain, valid) << path << " tc " << t["tcId"];
          // The decoded key gives the same result, error kind included.
          const auto key = MlDsa65VerifyingKey::from_bytes(pk);
          // A key of the wrong length has to fail when decoded, with the error the plain call
          // gives on verifying.
          if (pk.size() != kMlDsa65PublicKeyLen) {
            ASSERT_FALSE(key.has_value()) << path << " tc " << t["tcId"];
            EXPECT_EQ(key.error(), plain.error()) << path << " tc " << t["tcId"];
          } else {
            // Any 1952 bytes decode, because each bit pattern of the packed t1 is a legal value; a
            // bad key of the right length can only show up as a failed verification.
            ASSERT_TRUE(key.has_value()) << path << " tc " << t["tcId"];
            const auto cached = key->verify(msg, sig);
            EXPECT_EQ(cached.has_value(), plain.has_value()) << path << " tc " << t["tcId"];
            // There are three outcomes to match: true, false and an error. Values are compared
            // only when both calls have one, and errors only when both failed; the check above
            // catches a mix.
            if (cached && plain) {
              EXPECT_EQ(*cached, *plain) << path << " tc " << t["tcId"];
            } else if (!cached && !plain) {
              EXPECT_EQ(cached.error(), plain.error()) << path << " tc " << t["tcId"];
            }
            // Split at every third of the message: the same as verifying it whole.
            const std::size_t cut = msg.size() / 3;
            // There is one cut, a third of the way in: 10 bytes split into 3 and 7. Below 3 bytes
            // the first part is empty.
            const auto parts = key->verify_concat(ByteSpan(msg).first(cut), ByteSpan(msg).subspan(cut), sig);
            EXPECT_EQ(parts.has_value() && *parts, valid) << path << " tc " << t["tcId"];
          }
        }
        ++ran;
      }
    }
    std::printf("[mldsa65] %s: %d verify vectors\n", path, ran);
  });
}

TEST(MlDsa65, DeterministicSignAndTamperedMessage) {
  const Bytes seed(32, 0x5A);
  auto a = mldsa65_keypair_from_seed(seed);
  auto b = mldsa65_keypair_from_seed(seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(mldsa65_public_key_bytes(*a), mldsa65_public_key_bytes(*b));
  const Bytes msg = to_bytes("record body");
  const Bytes sig = mldsa65_sign(*a, msg);
  EXPECT_EQ(sig.size(), 3309u);
  // Two key pairs made separately from one seed must sign alike, byte for byte.
  EXPECT_EQ(mldsa65_sign(*b, msg), sig);
  const Bytes pk = mldsa65_public_key_bytes(*a);
  EXPECT_EQ(pk.size(), 1952u);
  EXPECT_TRUE(*mldsa65_verify(pk, msg, sig));
  Bytes tampered = msg;
  tampered[3] ^= 0x04;
  const auto r = mldsa65_verify(pk, tampered, sig);
  // A well-formed signature that does not fit the message is a result of false, not an error.
  // Errors are for input that cannot be decoded, as in ErrorTexts.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

// Short messages are hashed into μ inside verification's Keccak lane pass
// (the input assembled from the parts), longer ones apart; the lengths
// straddle that limit and the one-block mark, and every split into message
// and suffix must verify as the whole does.
TEST(MlDsa65, VerifyAcrossMessageLengthsAndSplits) {
  const auto kp = mldsa65_keypair_from_seed(Bytes(32, 0x33));
  ASSERT_TRUE(kp.has_value());
  const Bytes pk = mldsa65_public_key_bytes(*kp);
  std::mt19937_64 rng(5);
  // With no context, μ hashes 64 bytes of tr, 2 bytes of prefix and the message. So 70 gives 66 +
  // 70 = 136, exactly one SHAKE256 block, and 71 is one byte over; 206 gives 272, exactly two
  // blocks, and 207 is again one over.
  for (std::size_t len : {0, 1, 70, 71, 206, 207, 700}) {
    Bytes msg(len);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    // Signed once, outside the path loop, so that the paths verify the very same signature.
    const Bytes sig = mldsa65_sign(*kp, msg);
    Bytes tampered = msg;
    // The changed byte is the last one. It falls in the first part when the cut is at len and in
    // the suffix for the other cuts, so both parts are shown to reach the hash.
    if (len > 0) tampered[len - 1] ^= 0x80;
    on_every_path([&](const char* path) {
      const auto whole = mldsa65_verify(pk, msg, sig);
      EXPECT_TRUE(whole.has_value() && *whole) << path << " len " << len;
      for (std::size_t cut : {std::size_t{0}, len / 2, len}) {
        const auto parts = mldsa65_verify_concat(pk, ByteSpan(msg).first(cut), ByteSpan(msg).subspan(cut), sig);
        EXPECT_TRUE(parts.has_value() && *parts) << path << " len " << len << " cut " << cut;
        // An empty message has no byte to change, so there is no tampered form to reject.
        if (len == 0) continue;
        const auto bad =
            mldsa65_verify_concat(pk, ByteSpan(tampered).first(cut), ByteSpan(tampered).subspan(cut), sig);
        EXPECT_TRUE(bad.has_value() && !*bad) << path << " len " << len << " cut " << cut;
      }
    });
  }
}

TEST(MlDsa65, OneKeyPairSignsOnManyThreads) {
  const auto kp = mldsa65_keypair_from_seed(Bytes(32, 9));
  ASSERT_TRUE(kp.has_value());
  // Signed on one thread beforehand as the reference; this works because signing is deterministic.
  std::vector<Bytes> expected;
  for (int i = 0; i < 8; ++i) expected.push_back(mldsa65_sign(*kp, Bytes(1, static_cast<std::uint8_t>(i))));
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // only its own eight slots: thread 2, message 3 goes to 2 * 8 + 3 = 19, checked later against
  // expected[19 % 8], which is expected[3].
  std::vector<Bytes> got(8 * 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run. The rest is by
    // reference and outlives them because of the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) got[t * 8 + i] = mldsa65_sign(*kp, Bytes(1, static_cast<std::uint8_t>(i)));
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8 * 4; ++i) EXPECT_EQ(got[i], expected[i % 8]) << i;
}

TEST(MlDsa65, ErrorTexts) {
  auto kp = mldsa65_keypair_from_seed(Bytes(32, 1));
  ASSERT_TRUE(kp.has_value());
  const Bytes pk = mldsa65_public_key_bytes(*kp);
  const Bytes sig = mldsa65_sign(*kp, to_bytes("m"));
  Bytes big_z = sig;  // first z coefficient: γ1 − value = −γ1 + 1 (above the bound)
  // z follows the 48-byte challenge hash at 20 bits per coefficient, so these two bytes and the
  // low nibble of the third hold the first one. All ones is 1048575, and 524288 - 1048575 =
  // -524287, beyond the limit of 524092 (γ1 - β). The OR leaves the high nibble, part of the
  // second coefficient, as it was.
  big_z[48] = 0xFF, big_z[49] = 0xFF, big_z[50] |= 0x0F;
  struct Case {
    const char* name;
    Bytes pk, sig;
    const char* message;
  };
  // One input is bad in each case and the other is good, so the text can be traced to it. A z over
  // the bound has the right length but reads the same as a wrong length.
  const Case cases[] = {
      {"short key", Bytes(1951, 0), sig, "Invalid public key: ML-DSA-65: could not convert slice to array"},
      {"long key", Bytes(1953, 0), sig, "Invalid public key: ML-DSA-65: could not convert slice to array"},
      {"short signature", pk, Bytes(sig.begin(), sig.end() - 1), "Invalid signature: ML-DSA-65: signature error"},
      {"long signature", pk, concat(sig, Bytes(1, 0)), "Invalid signature: ML-DSA-65: signature error"},
      {"z over the bound", pk, big_z, "Invalid signature: ML-DSA-65: signature error"},
  };
  for (const auto& c : cases) {
    const auto r = mldsa65_verify(c.pk, to_bytes("m"), c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Empty, and one byte either side of 32; the message must report the actual length, for example
  // "got 31".
  for (std::size_t len : {0u, 31u, 33u}) {
    const auto r = mldsa65_keypair_from_seed(Bytes(len, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CryptoErrorKind::InvalidPrivateKey);
    EXPECT_EQ(r.error().message(), "Invalid private key: ML-DSA-65 seed must be 32 bytes, got " + std::to_string(len));
  }
}

}  // namespace
}  // namespace orvim::crypto
