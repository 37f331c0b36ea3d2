// The classical primitives' own contract: exact error texts, the RNG health
// gate, sizes at the limits, and known answers from the RFCs. Vector files
// are run in wycheproof_classical_test.cpp.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "orvim-crypto/ecdsa_p256.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"
#include "orvim-crypto/symmetric.hpp"
#include "testing/vectors.hpp"

namespace orvim::crypto {
namespace {

using orvim::testing::unhex;

// Copies a secret into ordinary bytes so that it can be compared with, and printed beside, plain
// expected values. Suitable for tests only, since the copy is outside the SecretBytes type.
Bytes B(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// The whole message as callers see it: the error type puts the cipher and operation in front of
// the fixed detail text.
constexpr const char* kOpenFailedMsg =
    "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed ciphertext)";

// ---------------------------------------------------------------------------
// AES-256-GCM

TEST(AesGcm, EmptyPlaintextSealsToTagAloneAndOpensToEmpty) {
  const Bytes key = filled(32, 7), nonce = filled(12, 9);
  auto sealed = aes256_gcm_seal(key, nonce, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 16u);
  auto opened = aes256_gcm_open(key, nonce, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(AesGcm, SealedLengthIsPlaintextPlusTagAndRoundTrips) {
  const Bytes key = filled(32, 1), nonce = filled(12, 2);
  // The sizes lie on both sides of the 16-byte block and reach past 64 KiB, so partial blocks and
  // long inputs are both covered.
  for (std::size_t n : {1u, 15u, 16u, 17u, 1024u, 70000u}) {
    Bytes pt(n);
    // 31 is odd, so the byte pattern repeats only every 256 bytes. A block that was swapped or
    // written twice would therefore show up for most positions, unlike with a constant fill.
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 31 + 7);
    auto sealed = aes256_gcm_seal(key, nonce, pt);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), n + 16);
    EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(n)), pt) << "not encrypted";
    auto opened = aes256_gcm_open(key, nonce, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
  }
}

TEST(AesGcm, EveryTamperingFailsWithTheOneOpenText) {
  const Bytes key = filled(32, 3), nonce = filled(12, 4), pt = to_bytes("attack at dawn");
  const Bytes sealed = *aes256_gcm_seal(key, nonce, pt);
  std::vector<std::pair<std::string, Result<Bytes, CryptoError>>> cases;
  // All lengths from 0 to 15 are too short to hold a tag, so there is nothing to verify, and still
  // the caller gets the same text as for a wrong tag.
  for (std::size_t n = 0; n < 16; ++n) cases.emplace_back("short " + std::to_string(n), aes256_gcm_open(key, nonce, Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n))));
  // The 14-byte message seals to 30 bytes, so 240 single-bit changes are tried, in the ciphertext
  // and in the tag alike. Bit 13, for example, is mask 0x20 in byte 1.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes t = sealed;
    t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    cases.emplace_back("bit " + std::to_string(bit), aes256_gcm_open(key, nonce, t));
  }
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 1;
  cases.emplace_back("other nonce", aes256_gcm_open(key, other_nonce, sealed));
  Bytes other_key = key;
  other_key[0] ^= 0x80;
  cases.emplace_back("other key", aes256_gcm_open(other_key, nonce, sealed));
  cases.emplace_back("11-byte nonce", aes256_gcm_open(key, Bytes(11, 4), sealed));
  cases.emplace_back("aad added", aes256_gcm_open_aad(key, nonce, to_bytes("hdr"), sealed));
  // Kind, operation and full message are compared for each case, so a caller cannot tell from the
  // error which part of the input was wrong.
  for (const auto& [name, r] : cases) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, CryptoErrorKind::AesGcm) << name;
    EXPECT_EQ(r.error().operation, "decrypt") << name;
    EXPECT_EQ(r.error().message(), kOpenFailedMsg) << name;
  }
}

TEST(AesGcm, AssociatedDataIsBound) {
  const Bytes key = filled(32, 5), nonce = filled(12, 6), pt = to_bytes("body");
  auto sealed = aes256_gcm_seal_aad(key, nonce, to_bytes("header-1"), pt);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*aes256_gcm_open_aad(key, nonce, to_bytes("header-1"), *sealed), pt);
  // Both a changed header and a missing one must fail, since the tag covers the associated data
  // although the sealed bytes do not contain it.
  EXPECT_FALSE(aes256_gcm_open_aad(key, nonce, to_bytes("header-2"), *sealed).has_value());
  EXPECT_FALSE(aes256_gcm_open(key, nonce, *sealed).has_value());
  // Empty associated data is the plain form.
  EXPECT_EQ(*aes256_gcm_seal_aad(key, nonce, {}, pt), *aes256_gcm_seal(key, nonce, pt));
}

TEST(AesGcm, BadKeyOrNonceLengthIsRefusedWithFixedTexts) {
  struct Case {
    std::string name;
    Result<Bytes, CryptoError> r;
    std::string message;
  };
  // The sealed input is 32 bytes, long enough to hold a tag, so the refusal of the 16-byte key
  // cannot come from the length of the input. A bad key has a text of its own, while a bad nonce
  // falls under the general seal failure.
  const Bytes nonce = filled(12, 0), key = filled(32, 0), sealed(32, 0);
  const std::vector<Case> cases = {
      {"seal 31-byte key", aes256_gcm_seal(Bytes(31, 0), nonce, {}),
       "AES-256-GCM encrypt failed: AES-256-GCM key initialization failed"},
      {"seal 33-byte key", aes256_gcm_seal(Bytes(33, 0), nonce, {}),
       "AES-256-GCM encrypt failed: AES-256-GCM key initialization failed"},
      {"open 16-byte key", aes256_gcm_open(Bytes(16, 0), nonce, sealed),
       "AES-256-GCM decrypt failed: AES-256-GCM key initialization failed"},
      {"seal 16-byte nonce", aes256_gcm_seal(key, Bytes(16, 0), {}), "AES-256-GCM encrypt failed: AES-256-GCM seal failed"},
      {"seal empty nonce", aes256_gcm_seal(key, {}, {}), "AES-256-GCM encrypt failed: AES-256-GCM seal failed"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.name;
    EXPECT_EQ(c.r.error().message(), c.message) << c.name;
  }
}

// ---------------------------------------------------------------------------
// HKDF-SHA256

TEST(Hkdf, Rfc5869KnownAnswers) {
  struct Case {
    const char *ikm, *salt, *info;
    std::size_t len;
    const char* okm;
  };
  // Both cases ask for 42 bytes, which is one full 32-byte block and 10 bytes of the second, so
  // the chaining between blocks and the cut of the last one are tested.
  const Case cases[] = {
      // A.1: basic
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // A.3: empty salt and info
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto out = hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.len);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(B(*out), unhex(c.okm)) << c.okm;
  }
}

TEST(Hkdf, OutputLengthLimits) {
  const Bytes ikm = to_bytes("ikm"), salt = to_bytes("salt"), info = to_bytes("info");
  // 8160 is 255 blocks of 32 bytes, the most HKDF allows because its block counter is a single
  // byte starting at 1.
  auto max_out = hkdf_sha256(ikm, salt, info, 8160);
  ASSERT_TRUE(max_out.has_value());
  const Bytes max = B(*max_out);
  EXPECT_EQ(max.size(), 8160u);
  // Shorter outputs are prefixes of longer ones (same blocks).
  auto part = hkdf_sha256(ikm, salt, info, 100);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(B(*part), Bytes(max.begin(), max.begin() + 100));
  // The last block is really computed, not left zero.
  EXPECT_NE(Bytes(max.end() - 32, max.end()), Bytes(32, 0));

  // One byte more would need block number 256, which the counter cannot express. The call must
  // refuse it rather than return a shorter output.
  auto too_long = hkdf_sha256(ikm, salt, info, 8161);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, CryptoErrorKind::KdfParameter);
  EXPECT_EQ(too_long.error().message(), "KDF parameter error: hkdf_sha256: invalid number of blocks, too large output");

  // Zero length is a valid request and gives an empty secret, not an error.
  auto empty = hkdf_sha256(ikm, salt, info, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Hkdf, EmptySaltEqualsThirtyTwoZeroBytes) {
  const Bytes ikm = to_bytes("input keying material"), info = to_bytes("ctx");
  auto a = hkdf_sha256(ikm, {}, info, 64);
  auto b = hkdf_sha256(ikm, Bytes(32, 0), info, 64);
  // The salt of ones is the control: without it, an implementation that ignored the salt would
  // pass the equality above.
  auto c = hkdf_sha256(ikm, Bytes(32, 1), info, 64);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(B(*a), B(*b));
  EXPECT_NE(B(*a), B(*c));
}

TEST(Hkdf, LongInfoAndEmptyIkmAreAccepted) {
  // No buffer limit on info: a 5000-byte label still derives, and differs
  // from the same label cut short.
  const Bytes long_info(5000, 0x42);
  auto a = hkdf_sha256({}, {}, long_info, 32);
  auto b = hkdf_sha256({}, {}, Bytes(4999, 0x42), 32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(B(*a), B(*b));
}

// ---------------------------------------------------------------------------
// The RNG health gate. The state is process-wide: every test that sets it
// restores 0 on the way out, also when an assertion fails.

class RngGate : public ::testing::Test {
 protected:
  // The fixture runs this after the test body even when an ASSERT has returned early, so a refused
  // state cannot leak into the tests that follow in the same process.
  void TearDown() override { rng_health_state().store(0, std::memory_order_release); }
  static void set(std::uint8_t v) { rng_health_state().store(v, std::memory_order_release); }
};

TEST_F(RngGate, StateTwoRefusesEveryGatedDraw) {
  const std::string draw = "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing to draw";
  const std::string x25519 =
      "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";
  // The peer key is made before the gate is set. It needs no random draw, but this keeps the
  // preparation apart from the state under test.
  const Bytes peer = x25519_public_key(Bytes(32, 5));
  set(2);
  struct Case {
    std::string name;
    std::optional<CryptoError> err;
    std::string message;
  };
  // The calls return results with different value types, so a generic lambda reduces each one to
  // its error, or to nothing when the call went through. The table can then hold them all.
  auto err_of = [](auto r) -> std::optional<CryptoError> {
    if (r.has_value()) return std::nullopt;
    return r.error();
  };
  std::uint8_t one[1];
  // The initialisers run the calls, so they all happen while the state is 2. The empty draws
  // matter: they would succeed trivially if the length were looked at before the gate.
  const std::vector<Case> cases = {
      {"os_random_bytes(0)", err_of(os_random_bytes(0)), draw},
      {"os_random_bytes(32)", err_of(os_random_bytes(32)), draw},
      {"os_rng_fill_checked(empty)", err_of(os_rng_fill_checked({})), draw},
      {"os_rng_fill_checked(1)", err_of(os_rng_fill_checked(one)), draw},
      {"drbg_fill_checked(empty)", err_of(drbg_fill_checked({})), draw},
      {"drbg_fill_checked(1)", err_of(drbg_fill_checked(one)), draw},
      {"x25519_generate_keypair", err_of(x25519_generate_keypair()), x25519},
      {"x25519_ephemeral_agree", err_of(x25519_ephemeral_agree(peer)), x25519},
      // The gate comes before the length check.
      {"x25519_ephemeral_agree(5 bytes)", err_of(x25519_ephemeral_agree(Bytes(5, 0))), x25519},
      {"ed25519_generate_seed", err_of(ed25519_generate_seed()), draw},
      {"ecdsa_p256_generate", err_of(ecdsa_p256_generate()), draw},
  };
  // An operation that draws through the general functions reports the draw text, while the two
  // X25519 calls report their own, so the full message is compared and not just the kind.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err.has_value()) << c.name << " was not refused";
    EXPECT_EQ(c.err->kind, CryptoErrorKind::RngHealthCheckFailed) << c.name;
    EXPECT_EQ(c.err->message(), c.message) << c.name;
  }
  // Operations without a draw keep working.
  EXPECT_EQ(x25519_shared_secret(Bytes(32, 6), peer).size(), 32u);
  EXPECT_TRUE(aes256_gcm_seal(Bytes(32, 0), Bytes(12, 0), {}).has_value());
}

TEST_F(RngGate, OnlyTheValueTwoRefuses) {
  // The gate is an exact comparison with 2. Neither the start value 0 nor a larger number such as
  // 255 may close it.
  for (std::uint8_t v : {0, 1, 3, 255}) {
    set(v);
    EXPECT_TRUE(os_random_bytes(8).has_value()) << int(v);
    EXPECT_TRUE(x25519_generate_keypair().has_value()) << int(v);
  }
}

// The user-space generator forks safely: a child's draws are not the
// parent's (both draw right after the fork from what was one state).
TEST(Rng, DrbgDrawsDifferAcrossAFork) {
  // Without this first draw, parent and child could each seed their own generator after the fork,
  // and the test would pass without testing inherited state.
  std::array<std::uint8_t, 32> warm{};
  ASSERT_TRUE(drbg_fill_checked(warm));  // the parent's state exists before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes no test assertions and leaves through _exit, so the test framework's exit
  // handlers and buffered output are not run a second time. Its exit status is the only other
  // thing it reports.
  if (child == 0) {
    std::array<std::uint8_t, 32> drawn{};
    const bool ok = drbg_fill_checked(drawn).has_value();
    const bool written = ok && ::write(fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 32> parent{}, from_child{};
  ASSERT_TRUE(drbg_fill_checked(parent));
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, hence the loop. The parent has closed its own
  // write end, so if the child exits without writing, read returns 0 and the loop ends instead of
  // waiting forever.
  while (got < from_child.size()) {
    const ssize_t n = ::read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  // The child is reaped before the bytes are compared, so a failed draw in the child is reported
  // as such and not as a mismatch in the data.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, from_child.size());
  EXPECT_NE(parent, from_child);
  // A further draw in the parent shows that its generator still moves on after the fork and does
  // not hand out the same block twice.
  std::array<std::uint8_t, 32> again{};
  ASSERT_TRUE(drbg_fill_checked(again));
  EXPECT_NE(parent, again);
}

TEST(Rng, DrawsFillLongBuffersAcrossChunks) {
  // More than one 256-byte piece: every piece must be filled, and two draws
  // differ.
  auto a = os_random_bytes(1000);
  auto b = os_random_bytes(1000);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 1000u);
  EXPECT_NE(*a, *b);
  // The checked ranges begin at the 256-byte boundaries and are 232 bytes long, because the last
  // piece runs from 768 to 1000. Each range must differ from all zeros; for random bytes the
  // chance of 232 zeros is 2^-1856.
  for (std::size_t start : {0u, 256u, 512u, 768u}) {
    const std::size_t end = std::min<std::size_t>(start + 232, 1000);
    EXPECT_NE(Bytes(a->begin() + static_cast<std::ptrdiff_t>(start), a->begin() + static_cast<std::ptrdiff_t>(end)),
              Bytes(end - start, 0))
        << "piece at " << start << " left empty";
  }
  // With the gate open, an empty draw succeeds; the gate tests above show the same call refused
  // when the state is 2.
  auto none = os_random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------------------
// X25519

TEST(X25519, Rfc7748KeyAgreement) {
  // The private keys, public keys and shared secret of the worked exchange in RFC 7748.
  const Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(x25519_public_key(alice), unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(x25519_public_key(bob), unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Bytes k = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own secret with the other's public key, and both must arrive at the
  // same published value.
  EXPECT_EQ(B(x25519_shared_secret(alice, x25519_public_key(bob))), k);
  EXPECT_EQ(B(x25519_shared_secret(bob, x25519_public_key(alice))), k);
}

TEST(X25519, EphemeralAgreeMatchesTheReceiversComputation) {
  for (int i = 0; i < 4; ++i) {
    auto kp = x25519_generate_keypair();
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(kp->secret.size(), 32u);
    // The stored secret is unclamped, so recomputing the public key from it shows that clamping at
    // use gives the same point as during generation.
    EXPECT_EQ(kp->public_key, x25519_public_key(kp->secret.view()));
    auto agreed = x25519_ephemeral_agree(kp->public_key);
    ASSERT_TRUE(agreed.has_value());
    EXPECT_EQ(agreed->ephemeral_public_key.size(), 32u);
    // The ephemeral secret is not returned, so the agreement is checked from the receiver's side:
    // the receiver's secret and the returned ephemeral public key must give the same shared
    // secret.
    EXPECT_EQ(agreed->shared_secret, x25519_shared_secret(kp->secret.view(), agreed->ephemeral_public_key));
    EXPECT_NE(B(agreed->shared_secret), Bytes(32, 0));
  }
}

TEST(X25519, LowOrderPeerGivesTheComputedZeroSecretAndBadLengthsGiveZeros) {
  // u = 0 and u = 1 are points of small order: the computed secret is zero
  // and is passed on as such.
  const Bytes secret = unhex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec");
  EXPECT_EQ(B(x25519_shared_secret(secret, Bytes(32, 0))), Bytes(32, 0));
  // Coordinates are little-endian, so setting byte 0 gives u = 1.
  Bytes u1(32, 0);
  u1[0] = 1;
  EXPECT_EQ(B(x25519_shared_secret(secret, u1)), Bytes(32, 0));
  // The plain functions have no error to return, so a wrong length shows only as 32 zero bytes,
  // the same value a small-order point gives.
  EXPECT_EQ(x25519_public_key(Bytes(31, 1)), Bytes(32, 0));
  EXPECT_EQ(B(x25519_shared_secret(Bytes(32, 1), Bytes(33, 9))), Bytes(32, 0));
  // The agreement call does return a result and names the wrong length, and it checks that only
  // after the gate.
  auto agreed = x25519_ephemeral_agree(Bytes(31, 9));
  ASSERT_FALSE(agreed.has_value());
  EXPECT_EQ(agreed.error().message(), "Invalid public key: X25519 public key must be 32 bytes, got 31");
}

// ---------------------------------------------------------------------------
// Ed25519

TEST(Ed25519, Rfc8032Test1) {
  const Bytes seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes expected_sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  EXPECT_EQ(*ed25519_public_key(seed), pub);
  // The signature is of the empty message, which is a valid input and must not be taken for a
  // missing one.
  EXPECT_EQ(*ed25519_sign(seed, {}), expected_sig);
  EXPECT_TRUE(*verify_ed25519(pub, {}, expected_sig));
}

TEST(Ed25519, SignVerifyRoundTripAndRejections) {
  auto seed = ed25519_generate_seed();
  ASSERT_TRUE(seed.has_value());
  const Bytes pub = *ed25519_public_key(seed->view());
  const Bytes msg = to_bytes("federation record");
  // Signing takes the seed, not an expanded key, and Ed25519 needs no random draw, so the same
  // seed and message always give the same signature.
  const Bytes sig = *ed25519_sign(seed->view(), msg);
  EXPECT_TRUE(*verify_ed25519(pub, msg, sig));
  Bytes other_msg = msg;
  other_msg[0] ^= 1;
  EXPECT_FALSE(*verify_ed25519(pub, other_msg, sig));
  // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63. The four positions are the
  // first and last byte of each half.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    Bytes t = sig;
    t[i] ^= 0x01;
    auto r = verify_ed25519(pub, msg, t);
    ASSERT_TRUE(r.has_value()) << i;  // a damaged signature is false, not an error
    EXPECT_FALSE(*r) << i;
  }
}

// Ed25519 verification as defined in RFC 8032 requires S to be below the group order l. Otherwise
// a second valid signature could be made from a first without the key.
TEST(Ed25519, SignatureScalarAtOrAboveTheOrderIsFalse) {
  const Bytes seed(32, 0x11);
  const Bytes pub = *ed25519_public_key(seed);
  const Bytes msg = to_bytes("m");
  const Bytes sig = *ed25519_sign(seed, msg);
  // S + l encodes the same scalar mod l; a lax verifier would accept it.
  const Bytes l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes malleable = sig;
  // A little-endian addition with carry over the 32 bytes of S. If a byte of S is 0x20, adding
  // 0xed gives 0x10d, so 0x0d is stored and 1 is carried to the next byte.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned s = malleable[32 + i] + l[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S + l < 2^256 for every S < l
  // The smallest value that is out of range, S = l, is tested beside S + l, so a check that is off
  // by one at the limit would be noticed.
  Bytes s_is_l = sig;
  std::copy(l.begin(), l.end(), s_is_l.begin() + 32);
  for (const Bytes& bad : {malleable, s_is_l}) {
    auto r = verify_ed25519(pub, msg, bad);
    // An out-of-range scalar is a false verdict, not an error, just like any other damaged
    // signature of the right length.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
}

// The order checked is key length, then decoding of the key, then signature length. The 33-byte
// key and the undecodable point both come with a 63-byte signature and must still report the key.
TEST(Ed25519, MalformedInputsGiveFixedErrorsInOrder) {
  const Bytes good_pub = *ed25519_public_key(Bytes(32, 3));
  Bytes y_not_canonical = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p + 1
  Bytes negative_zero = unhex("0100000000000000000000000000000000000000000000000000000000000080");    // y = 1, x0 = 1
  Bytes not_on_curve = unhex("0200000000000000000000000000000000000000000000000000000000000000");     // y = 2
  // The case rests on y = 2 having no matching x, so this is confirmed first and a wrong choice is
  // not mistaken for a fault in the verifier.
  ASSERT_FALSE(ed25519_point_decodes(not_on_curve)) << "pick another y for this case";
  const std::string decompress = "Invalid public key: signature error: Cannot decompress Edwards point";
  struct Case {
    std::string name;
    Bytes pub;
    std::size_t sig_len;
    CryptoErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"31-byte key", Bytes(31, 0), 64, CryptoErrorKind::InvalidPublicKey,
       "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
      {"33-byte key, bad signature too", Bytes(33, 0), 63, CryptoErrorKind::InvalidPublicKey,
       "Invalid public key: Ed25519 public key must be 32 bytes, got 33"},
      {"y >= p", y_not_canonical, 64, CryptoErrorKind::InvalidPublicKey, decompress},
      {"x = 0 with sign bit", negative_zero, 64, CryptoErrorKind::InvalidPublicKey, decompress},
      {"no x for y", not_on_curve, 63, CryptoErrorKind::InvalidPublicKey, decompress},
      {"63-byte signature", good_pub, 63, CryptoErrorKind::InvalidSignature,
       "Invalid signature: Ed25519 signature must be 64 bytes, got 63"},
      {"65-byte signature", good_pub, 65, CryptoErrorKind::InvalidSignature,
       "Invalid signature: Ed25519 signature must be 64 bytes, got 65"},
  };
  for (const auto& c : cases) {
    auto r = verify_ed25519(c.pub, to_bytes("m"), Bytes(c.sig_len, 0));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // y = 1 with sign bit 0 is the identity point: it decodes, so a signature
  // against it is merely false.
  Bytes identity(32, 0);
  identity[0] = 1;
  auto r = verify_ed25519(identity, to_bytes("m"), Bytes(64, 0));
  ASSERT_TRUE(r.has_value());
}

TEST(Ed25519, SignerMatchesTheOneShotFunctions) {
  const Bytes seed(32, 0x5c);
  auto signer = Ed25519Signer::from_seed(seed);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->public_key(), *ed25519_public_key(seed));
  // The signer is moved before use, so the signatures below show that the key material travels
  // with the object.
  Ed25519Signer moved = std::move(*signer);
  // The messages are empty, one byte and 1000 bytes. Since signing is deterministic, the signer's
  // output can be compared byte for byte with that of the one-shot function.
  for (const Bytes& msg : {Bytes{}, to_bytes("a"), Bytes(1000, 7)}) {
    auto sig = moved.sign(msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(*sig, *ed25519_sign(seed, msg));
    EXPECT_TRUE(*verify_ed25519(moved.public_key(), msg, *sig));
  }
  auto bad = Ed25519Signer::from_seed(Bytes(16, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid private key: Ed25519 seed must be 32 bytes, got 16");
}

// The length check applies to signing and to public key derivation, for seeds that are too short
// and too long.
TEST(Ed25519, SeedLengthIsChecked) {
  auto r = ed25519_sign(Bytes(31, 0), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid private key: Ed25519 seed must be 32 bytes, got 31");
  EXPECT_FALSE(ed25519_public_key(Bytes(33, 0)).has_value());
}

// The decoder against an independent reference: y < p, and (y^2 - 1) /
// (d y^2 + 1) a square by Euler's criterion, with x = 0 only for sign 0.
bool reference_decodes(const Bytes& enc) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), t = bn(), e = bn(), one = bn();
  // A new BIGNUM is 0, so setting bit 255 and subtracting 19 gives p = 2^255 - 19.
  BN_set_word(one.get(), 1);
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // Encodings are little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The
  // sign of x, the top bit of the last byte, then lies in the first byte, and must be cleared
  // before the rest is read as y.
  Bytes be(enc.rbegin(), enc.rend());
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BN_bin2bn(be.data(), 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // The value computed so far is 121665 / 121666, so subtracting it from p negates it.
  BN_sub(d.get(), p.get(), d.get());
  // The curve equation solved for x gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1. Here t
  // holds y^2 until both are computed.
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // u is 0 when y is 1 or p - 1, so x is 0. Zero has no negative, so the encoding with the sign
  // bit set is refused. Leaving here also keeps 0 out of the test below.
  if (BN_is_zero(u.get())) return !sign;
  // The inverse exists for every y: v could only be 0 if -1/d were a square, which it is not on
  // this curve.
  BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), t.get(), u.get(), p.get(), ctx.get());
  // The exponent is (p - 1) / 2. Raising a nonzero value to it gives 1 for a square and p - 1 for
  // a non-square, so no square root has to be computed.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

TEST(Ed25519, PointDecoderAgreesWithReference) {
  std::vector<Bytes> inputs;
  // Random encodings differ from run to run, so a disagreement prints its input below to let it be
  // reproduced.
  for (int i = 0; i < 3000; ++i) {
    Bytes b(32);
    RAND_bytes(b.data(), 32);
    inputs.push_back(b);
  }
  // Values next to p and the special y values, with both sign bits.
  for (const char* h : {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000"}) {
    Bytes b = unhex(h);
    // The vector takes a copy, so changing b afterwards leaves the first entry with the sign bit
    // clear and adds a second one with it set.
    inputs.push_back(b);
    b[31] |= 0x80;
    inputs.push_back(b);
  }
  int decoded = 0;
  for (int i = 0; i < 64; ++i) inputs.push_back(*ed25519_public_key(Bytes(32, static_cast<std::uint8_t>(i))));
  for (const auto& in : inputs) {
    const bool ours = ed25519_point_decodes(in);
    ASSERT_EQ(ours, reference_decodes(in)) << "disagreement on " << ::testing::PrintToString(in);
    decoded += ours;
  }
  // About half of random encodings are points; real keys always are.
  EXPECT_GT(decoded, 1300);
  EXPECT_LT(decoded, 1800 + 64 + 12);
}

// ---------------------------------------------------------------------------
// ECDSA P-256

TEST(EcdsaP256, GeneratorAndRoundTrip) {
  // With the scalar 1 the public key is the curve's generator, a published constant. It is written
  // uncompressed: the byte 04, then X and Y at 32 bytes each.
  Bytes one(32, 0);
  one[31] = 1;
  EXPECT_EQ(*ecdsa_p256_public_key(one),
            unhex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bc"
                  "e33576b315ececbb6406837bf51f5"));
  auto kp = ecdsa_p256_generate();
  ASSERT_TRUE(kp.has_value());
  // The generated pair is checked against a separate derivation from its scalar, so the two halves
  // are known to belong together.
  EXPECT_EQ(kp->public_key, *ecdsa_p256_public_key(kp->private_scalar.view()));
  const Bytes msg = to_bytes("blob");
  auto sig = ecdsa_p256_sign(kp->private_scalar.view(), msg);
  ASSERT_TRUE(sig.has_value());
  // This form is r and s at 32 bytes each, without any DER wrapping.
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(*ecdsa_p256_verify(kp->public_key, msg, *sig));
  EXPECT_FALSE(*ecdsa_p256_verify(kp->public_key, to_bytes("blob!"), *sig));
  // A signature of the wrong length, and one with r and s both 0, are false and not errors. Errors
  // are kept for keys that cannot be used.
  EXPECT_FALSE(*ecdsa_p256_verify(kp->public_key, msg, Bytes(sig->begin(), sig->end() - 1)));
  EXPECT_FALSE(*ecdsa_p256_verify(kp->public_key, msg, Bytes(64, 0)));
}

TEST(EcdsaP256, DerSignaturesAreStrict) {
  const Bytes scalar(32, 0x21);
  const Bytes pub = *ecdsa_p256_public_key(scalar);
  const Bytes msg = to_bytes("enclave");
  auto der = ecdsa_p256_sign_der(scalar, msg);
  ASSERT_TRUE(der.has_value());
  // A DER signature is a SEQUENCE, tag 0x30, whose second byte is the length of the rest. For
  // P-256 that is at most 70, so the single-byte length form always suffices.
  ASSERT_EQ((*der)[0], 0x30);
  ASSERT_EQ((*der)[1], der->size() - 2);
  EXPECT_TRUE(*ecdsa_p256_verify_der(pub, msg, *der));
  EXPECT_FALSE(*ecdsa_p256_verify_der(pub, to_bytes("enclave?"), *der));
  Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_FALSE(*ecdsa_p256_verify_der(pub, msg, trailing));
  // The same SEQUENCE with a long-form length (BER, not DER).
  Bytes ber = {0x30, 0x81, (*der)[1]};
  // Tag and length are replaced by the three bytes above, and the two integers are copied
  // unchanged. Only the length encoding differs, so a refusal can have no other cause.
  ber.insert(ber.end(), der->begin() + 2, der->end());
  EXPECT_FALSE(*ecdsa_p256_verify_der(pub, msg, ber));
  EXPECT_FALSE(*ecdsa_p256_verify_der(pub, msg, {}));
}

TEST(EcdsaP256, BadKeysAreErrors) {
  // The order of the curve's group. Valid private scalars run from 1 to n - 1, so 0 and n are the
  // nearest values outside on either side.
  const Bytes n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct Case {
    std::string name;
    Bytes scalar;
    std::string message;
  };
  const std::vector<Case> scalars = {
      {"zero", Bytes(32, 0), "Invalid private key: ECDSA P-256 private scalar out of range"},
      {"order", n, "Invalid private key: ECDSA P-256 private scalar out of range"},
      {"31 bytes", Bytes(31, 1), "Invalid private key: ECDSA P-256 private scalar must be 32 bytes, got 31"},
  };
  for (const auto& c : scalars) {
    auto r = ecdsa_p256_sign(c.scalar, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  Bytes off_curve = *ecdsa_p256_public_key(Bytes(32, 7));
  // This changes the last byte of Y. For a given X the only other valid Y is p - Y, so the changed
  // pair no longer satisfies the curve equation.
  off_curve[64] ^= 1;
  Bytes compressed(33, 2);
  // A point off the curve, a 33-byte key, 65 zero bytes and an empty key all give the one text, so
  // length and curve failures are not told apart here.
  for (const Bytes& pub : {off_curve, compressed, Bytes(65, 0), Bytes{}}) {
    auto r = ecdsa_p256_verify(pub, {}, Bytes(64, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid public key: ECDSA P-256 public key is not a point on the curve");
  }
}

// ---------------------------------------------------------------------------
// AES-CBC and ChaCha20-Poly1305

TEST(AesCbc, PaddingLengthsAndRoundTrip) {
  const Bytes iv(16, 0x0f);
  for (std::size_t key_len : {16u, 24u, 32u}) {
    // The three key lengths select AES-128, AES-192 and AES-256. The padding depends only on the
    // block size, so the expected lengths are the same for all of them.
    const Bytes key(key_len, 0x2a);
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
      const Bytes pt(n, 0x61);
      auto ct = aes_cbc_encrypt(key, iv, pt);
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(ct->size(), 16 * (n / 16 + 1)) << n;  // an aligned plaintext gets a full pad block
      EXPECT_EQ(*aes_cbc_decrypt(key, iv, *ct), pt);
    }
  }
}

TEST(AesCbc, BadInputsAreRefused) {
  const Bytes key(32, 1), iv(16, 2);
  const Bytes ct = *aes_cbc_encrypt(key, iv, to_bytes("sixteen byte msg"));
  Bytes bad_pad = ct;
  // The message fills one block, so the second block is all padding with the value 16. In CBC a
  // flipped ciphertext bit flips the same bit of the next block's plaintext: byte 15 turns the
  // final 0x10 into 0x11, and 17 is more than a block can hold.
  bad_pad[ct.size() - 17] ^= 0x01;  // flips the last plaintext byte, i.e. the pad value
  struct Case {
    std::string name;
    Result<Bytes, CryptoError> r;
    std::string message;
  };
  // Every result is computed while the table is built. The lengths of key, IV and ciphertext are
  // each wrong in a case of their own, so each text is tied to a single cause.
  const std::vector<Case> cases = {
      {"20-byte key", aes_cbc_encrypt(Bytes(20, 0), iv, {}), "Serialization error: AES-CBC key must be 16, 24 or 32 bytes, got 20"},
      {"12-byte iv", aes_cbc_decrypt(key, Bytes(12, 0), ct), "Serialization error: AES-CBC IV must be 16 bytes, got 12"},
      {"empty", aes_cbc_decrypt(key, iv, {}),
       "Serialization error: AES-CBC ciphertext length must be a non-zero multiple of 16, got 0"},
      {"unaligned", aes_cbc_decrypt(key, iv, Bytes(ct.begin(), ct.end() - 1)),
       "Serialization error: AES-CBC ciphertext length must be a non-zero multiple of 16, got 31"},
      {"bad padding", aes_cbc_decrypt(key, iv, bad_pad), "Serialization error: AES-CBC decryption failed (bad padding)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.name;
    EXPECT_EQ(c.r.error().message(), c.message) << c.name;
  }
}

// The streaming cipher over any cut of the input gives the one-shot bytes,
// writes no more than it announced, and refuses what the one-shot refuses.
TEST(AesCbc, StreamedInPiecesMatchesOneShot) {
  const Bytes key(32, 0x2a), iv(16, 0x0f);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Bytes pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Bytes ct = *aes_cbc_encrypt(key, iv, pt);
    // Steps of 1 and 5 leave partial blocks between calls, 16 keeps every call on a block
    // boundary, and 33 completes two blocks with one byte over.
    for (std::size_t step : {1u, 5u, 16u, 33u}) {
      auto run = [&](AesCbc c, const Bytes& in) {
        // The updates together write at most as many bytes as they take in, so 16 bytes beyond the
        // input always leave finish the room it requires.
        Bytes out(in.size() + 16);
        std::size_t o = 0;
        for (std::size_t at = 0; at < in.size(); at += step) {
          const ByteSpan piece = ByteSpan(in).subspan(at, std::min(step, in.size() - at));
          const std::size_t bound = c.update_bound(piece.size());
          // The cipher is given a buffer of exactly the announced bound, so a bound that was too
          // small for the blocks to be written would be refused here or fail the comparison below.
          auto w = c.update(piece, std::span<std::uint8_t>(out).subspan(o, bound));
          EXPECT_TRUE(w);
          EXPECT_LE(*w, bound);
          o += *w;
        }
        auto f = c.finish(std::span<std::uint8_t>(out).subspan(o, 16));
        EXPECT_TRUE(f);
        // An encryptor's finish adds a whole block and a decryptor's adds 0 to 15 bytes, so the
        // true length is known only now.
        out.resize(o + (f ? *f : 0));
        return out;
      };
      EXPECT_EQ(run(*AesCbc::encryptor(key, iv), pt), ct) << n << "/" << step;
      EXPECT_EQ(run(*AesCbc::decryptor(key, iv), ct), pt) << n << "/" << step;
    }
  }
  Bytes bad_pad = *aes_cbc_encrypt(key, iv, to_bytes("sixteen byte msg"));
  bad_pad[bad_pad.size() - 17] ^= 0x01;
  std::uint8_t out[64];
  auto d = AesCbc::decryptor(key, iv);
  // The update succeeds on the damaged message because it holds back the last block; the padding
  // is first looked at in finish.
  ASSERT_TRUE(d->update(bad_pad, out));
  EXPECT_EQ(d->finish(out).error().message(), "Serialization error: AES-CBC decryption failed (bad padding)");
  // The failed finish has used up the stream, so a second call reports that and does not repeat
  // the padding error.
  EXPECT_EQ(d->finish(out).error().message(), "Serialization error: AES-CBC stream already finished");
  auto u = AesCbc::decryptor(key, iv);
  // 17 bytes are accepted by update, which cannot know whether more will follow. The total is
  // judged in finish.
  ASSERT_TRUE(u->update(Bytes(17, 0), out));
  EXPECT_EQ(u->finish(out).error().message(),
            "Serialization error: AES-CBC ciphertext length must be a non-zero multiple of 16, got 17");
  auto e = AesCbc::encryptor(key, iv);
  // 32 bytes of input complete two blocks, so 31 bytes of room is one too few and is refused
  // before anything is written.
  EXPECT_EQ(e->update(Bytes(32, 0), std::span<std::uint8_t>(out, 31)).error().message(),
            "Serialization error: AES-CBC output buffer too small");
  EXPECT_EQ(AesCbc::encryptor(Bytes(20, 0), iv).error().message(),
            "Serialization error: AES-CBC key must be 16, 24 or 32 bytes, got 20");
}

TEST(ChaCha20Poly1305, RoundTripAndRefusals) {
  const Bytes key(32, 3), nonce(12, 4), aad = to_bytes("a");
  for (std::size_t n : {0u, 1u, 64u, 1000u}) {
    const Bytes pt(n, 0x55);
    auto sealed = chacha20_poly1305_seal(key, nonce, aad, pt);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), n + 16);
    EXPECT_EQ(*chacha20_poly1305_open(key, nonce, aad, *sealed), pt);
    Bytes t = *sealed;
    // The changed byte falls in the tag for the two short messages, at index 8 of 16 or 17 bytes,
    // and in the ciphertext for the long ones, at index 40 of 80 and 508 of 1016. Both kinds of
    // damage must give the same text.
    t[t.size() / 2] ^= 0x10;
    auto r = chacha20_poly1305_open(key, nonce, aad, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Serialization error: ChaCha20-Poly1305 open failed (tag mismatch or malformed ciphertext)");
  }
  // 15 bytes cannot hold the 16-byte tag, so this is refused before any decryption.
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, Bytes(15, 0)).has_value());
  EXPECT_EQ(chacha20_poly1305_seal(Bytes(16, 0), nonce, {}, {}).error().message(),
            "Serialization error: ChaCha20-Poly1305 key must be 32 bytes, got 16");
  EXPECT_EQ(chacha20_poly1305_seal(key, Bytes(24, 0), {}, {}).error().message(),
            "Serialization error: ChaCha20-Poly1305 nonce must be 12 bytes, got 24");
}

// ---------------------------------------------------------------------------
// Hashes

TEST(Hash, KnownAnswersAndIncrementalForms) {
  const Bytes abc = to_bytes("abc");
  const auto d256 = sha256(abc);
  EXPECT_EQ(Bytes(d256.begin(), d256.end()),
            unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  const auto d512 = sha512(abc);
  EXPECT_EQ(Bytes(d512.begin(), d512.end()),
            unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d"
                  "4423643ce80e2a9ac94fa54ca49f"));
  // The digest of no input at all is a defined value, so an empty span must be hashed and not
  // refused.
  const auto e = sha256({});
  EXPECT_EQ(Bytes(e.begin(), e.end()), unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

  Bytes long_msg(1000);
  for (std::size_t i = 0; i < long_msg.size(); ++i) long_msg[i] = static_cast<std::uint8_t>(i);
  // SHA-256 works on 64-byte blocks. The splits fall just before, on and just after a block
  // boundary, and at both ends, where one of the updates is empty.
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 999u, 1000u}) {
    Sha256 h;
    h.update(ByteSpan(long_msg).first(split));
    h.update(ByteSpan(long_msg).subspan(split));
    EXPECT_EQ(h.finish(), sha256(long_msg)) << split;
  }

  // finish_with: several suffixes after one prefix, the state untouched.
  Sha256 prefix;
  // 999 bytes are 15 blocks and 39 bytes, so the saved state includes a partly filled block that
  // every suffix has to continue from.
  prefix.update(ByteSpan(long_msg).first(999));
  for (std::size_t tail : {0u, 1u}) {
    EXPECT_EQ(prefix.finish_with(ByteSpan(long_msg).subspan(999, tail)), sha256(ByteSpan(long_msg).first(999 + tail)));
  }
  EXPECT_EQ(prefix.finish_with(abc), sha256([&] {
              Bytes m(long_msg.begin(), long_msg.begin() + 999);
              m.insert(m.end(), abc.begin(), abc.end());
              return m;
            }()));
  // After three calls of finish_with the prefix object is fed its last byte and finished normally.
  // It can only match the full digest if none of those calls changed it.
  prefix.update(ByteSpan(long_msg).subspan(999));
  EXPECT_EQ(prefix.finish(), sha256(long_msg));
}

TEST(Hash, HmacKnownAnswersAndKeyPadding) {
  // RFC 4231 test case 2.
  const auto t = hmac_sha256(to_bytes("Jefe"), to_bytes("what do ya want for nothing?"));
  EXPECT_EQ(Bytes(t.begin(), t.end()), unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  const auto t512 = hmac_sha512(to_bytes("Jefe"), to_bytes("what do ya want for nothing?"));
  EXPECT_EQ(Bytes(t512.begin(), t512.end()),
            unhex("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a3"
                  "4d4a6b4b636e070a38bce737"));
  // An empty key is padded to a block of zeros, so it equals 32 zero bytes.
  EXPECT_EQ(hmac_sha256({}, to_bytes("x")), hmac_sha256(Bytes(32, 0), to_bytes("x")));
  // The control for the line above: a key of ones must differ, which rules out a function that
  // ignores its key.
  EXPECT_NE(hmac_sha256({}, to_bytes("x")), hmac_sha256(Bytes(32, 1), to_bytes("x")));
  // A tag of the wrong length is simply false and needs no separate error from the caller's point
  // of view.
  EXPECT_FALSE(hmac_sha256_verify(to_bytes("k"), to_bytes("x"), Bytes(31, 0)));
  // reset() restarts under the same key, for the empty key too.
  for (const Bytes& key : {Bytes{}, to_bytes("Jefe"), Bytes(100, 0xaa)}) {
    // The keys are empty, short and 100 bytes long. HMAC hashes a key longer than the 64-byte
    // block before padding it, so reset must restore the prepared key state in all three
    // situations.
    HmacSha256 h(key);
    h.update(to_bytes("first"));
    EXPECT_EQ(h.finish(), hmac_sha256(key, to_bytes("first")));
    h.reset();
    h.update(to_bytes("second"));
    EXPECT_EQ(h.finish(), hmac_sha256(key, to_bytes("second")));
  }
}

}  // namespace
}  // namespace orvim::crypto
