// ML-DSA-65 (FIPS 204, pure mode): key pairs from a 32-byte seed,
// deterministic signing with an empty context, and verification with the
// library's fixed error texts.
//
// Sizes in bytes: seed 32, public key 1952 (pkEncode(ρ, t1)), signature 3309
// (c̃ ‖ z ‖ hints), expanded secret key 4032 (skEncode).
//
// Invariants:
//   1. A key pair keeps its seed copy, the expanded secret key and the
//      NTT forms of s1, s2 and t0 in one heap block that is wiped when the
//      pair is released.
//   2. Signing branches on secret data only through the FIPS 204 rejection
//      loop (whether a candidate is rejected) and the secret-vector sampling
//      count; coefficient arithmetic, norm checks and hint counting are
//      branch-free.
//   3. Verification never fails on hostile input: wrong lengths, malformed
//      hints and oversized z coefficients are errors, a well-formed but
//      wrong signature is `false`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

inline constexpr std::size_t kMlDsa65SeedLen = 32;
inline constexpr std::size_t kMlDsa65PublicKeyLen = 1952;
inline constexpr std::size_t kMlDsa65SignatureLen = 3309;
inline constexpr std::size_t kMlDsa65SecretKeyLen = 4032;

// An ML-DSA-65 signing key with its verifying key. Move-only; immutable
// after creation, so one pair may sign on many threads at once.
class MlDsa65KeyPair {
 public:
  struct State;
  explicit MlDsa65KeyPair(std::unique_ptr<State> s) noexcept;
  MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept;
  MlDsa65KeyPair& operator=(MlDsa65KeyPair&&) noexcept;
  MlDsa65KeyPair(const MlDsa65KeyPair&) = delete;
  MlDsa65KeyPair& operator=(const MlDsa65KeyPair&) = delete;
  ~MlDsa65KeyPair();

  const State& state() const noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// mldsa65_keypair_from_seed runs ML-DSA.KeyGen_internal(ξ = seed). A seed of
// another length than 32 gives InvalidPrivateKey
// "ML-DSA-65 seed must be 32 bytes, got N".
Result<MlDsa65KeyPair, CryptoError> mldsa65_keypair_from_seed(ByteSpan seed);

// mldsa65_public_key_bytes returns pkEncode(ρ, t1), 1952 bytes.
Bytes mldsa65_public_key_bytes(const MlDsa65KeyPair& key);

// mldsa65_sign signs M′ = 0x00 ‖ 0x00 ‖ message (empty context) with
// rnd = 32 zero bytes: the same key and message always give the same 3309
// bytes. Cannot fail.
Bytes mldsa65_sign(const MlDsa65KeyPair& key, ByteSpan message);

// mldsa65_verify checks a signature made with an empty context: true, false,
// InvalidPublicKey "ML-DSA-65: could not convert slice to array" (key not
// 1952 bytes) or InvalidSignature "ML-DSA-65: signature error" (signature
// not 3309 bytes, malformed hints, or a z coefficient of at least
// γ1 − β = 524092 in absolute value).
Result<bool, CryptoError> mldsa65_verify(ByteSpan public_key, ByteSpan message, ByteSpan signature);

// mldsa65_verify_concat is mldsa65_verify over message ‖ suffix, without
// joining the two (the hybrid verifier's M ‖ classical signature).
Result<bool, CryptoError> mldsa65_verify_concat(ByteSpan public_key, ByteSpan message, ByteSpan suffix,
                                                ByteSpan signature);

// A verifying key decoded once for many verifications: it keeps the
// expanded matrix Â, NTT(t1 · 2^d) and tr = H(pk), which together are most
// of the cost of mldsa65_verify (about 38 KB per key). Results are exactly
// those of mldsa65_verify on bytes(). Move-only; immutable, so one key may
// verify on many threads at once.
class MlDsa65VerifyingKey {
 public:
  struct State;
  // InvalidPublicKey "ML-DSA-65: could not convert slice to array" unless
  // the key is 1952 bytes (every such key decodes).
  static Result<MlDsa65VerifyingKey, CryptoError> from_bytes(ByteSpan public_key);
  explicit MlDsa65VerifyingKey(std::unique_ptr<State> s) noexcept;
  MlDsa65VerifyingKey(MlDsa65VerifyingKey&&) noexcept;
  MlDsa65VerifyingKey& operator=(MlDsa65VerifyingKey&&) noexcept;
  MlDsa65VerifyingKey(const MlDsa65VerifyingKey&) = delete;
  MlDsa65VerifyingKey& operator=(const MlDsa65VerifyingKey&) = delete;
  ~MlDsa65VerifyingKey();

  // The 1952 key bytes.
  ByteSpan bytes() const noexcept;
  Result<bool, CryptoError> verify(ByteSpan message, ByteSpan signature) const;
  Result<bool, CryptoError> verify_concat(ByteSpan message, ByteSpan suffix, ByteSpan signature) const;

 private:
  std::unique_ptr<State> state_;
};

// The FIPS 204 internal interfaces, for test vectors and for callers that
// need a context string or external μ.
namespace mldsa65_internal {

// skEncode of the pair, 4032 bytes.
SecretBytes secret_key_bytes(const MlDsa65KeyPair& key);

// A pair from an expanded secret key and its public key (not cross-checked).
// Fails with InvalidPrivateKey on a wrong length or an s1/s2 coefficient
// outside [-η, η].
Result<MlDsa65KeyPair, CryptoError> keypair_from_expanded(ByteSpan secret_key, ByteSpan public_key);

// μ = SHAKE256(tr ‖ 0x00 ‖ |ctx| ‖ ctx ‖ M, 64); tr from the public key.
// A context over 255 bytes fails with SigningFailed "context too long".
Result<std::array<std::uint8_t, 64>, CryptoError> compute_mu(ByteSpan public_key, ByteSpan message, ByteSpan context);

// ML-DSA.Sign with an explicit context and rnd (hedged when rnd != 0).
// Context over 255 bytes: SigningFailed "context too long".
Result<Bytes, CryptoError> sign(const MlDsa65KeyPair& key, ByteSpan message, ByteSpan context,
                                const std::array<std::uint8_t, 32>& rnd);
// Sign_internal from a precomputed μ.
Bytes sign_mu(const MlDsa65KeyPair& key, const std::array<std::uint8_t, 64>& mu,
              const std::array<std::uint8_t, 32>& rnd);

// ML-DSA.Verify with a context (a context over 255 bytes verifies false).
Result<bool, CryptoError> verify(ByteSpan public_key, ByteSpan message, ByteSpan context, ByteSpan signature);
// Verify_internal from a precomputed μ.
Result<bool, CryptoError> verify_mu(ByteSpan public_key, const std::array<std::uint8_t, 64>& mu,
                                    ByteSpan signature);

}  // namespace mldsa65_internal

}  // namespace orvim::crypto
