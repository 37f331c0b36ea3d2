// Hybrid (Ed25519 + ML-DSA-65) signatures: the record, the signing helper
// that produces the system's own shape, and the verification rule.
//
// Composition over a message M:
//   classical.signature = Ed25519(M)                       (64 bytes)
//   pqc.signature       = ML-DSA-65(M ‖ classical.signature)  (3309 bytes,
//                         empty context, no separator or length prefix)
// so the post-quantum half covers the classical one, and a verifier accepts
// only when both halves hold.
//
// JSON form (keys in this order, no white space):
//   {"crypto_kind":[79,82,86,49],
//    "classical":{"algorithm":"Ed25519","signature":[..],"public_key":[..]},
//    "pqc":{"algorithm":"MlDsa65","signature":[..],"public_key":[..]},
//    "mode":"HybridRequired"}
// Byte strings are arrays of integers 0-255. The readers also take the array
// form (the field values in declaration order) and, for the enumerations,
// {"Variant": null}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/crypto_error.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::crypto {

struct TaggedClassicalSignature {
  ClassicalAlgorithm algorithm = ClassicalAlgorithm::Ed25519;
  Bytes signature;
  Bytes public_key;
  friend bool operator==(const TaggedClassicalSignature&, const TaggedClassicalSignature&) = default;
};

struct TaggedPqcSignature {
  PqcAlgorithm algorithm = PqcAlgorithm::MlDsa65;
  Bytes signature;
  Bytes public_key;
  friend bool operator==(const TaggedPqcSignature&, const TaggedPqcSignature&) = default;
};

struct HybridSignature {
  CryptoKind crypto_kind = kCryptoKindOrv1;
  TaggedClassicalSignature classical;
  TaggedPqcSignature pqc;
  SignatureMode mode = SignatureMode::HybridRequired;
  friend bool operator==(const HybridSignature&, const HybridSignature&) = default;
};

// verify_hybrid_signature checks, in order: the crypto kind against
// `expected` when given (CryptoKindMismatch, nothing else examined); the
// classical half as Ed25519 over M (its errors unchanged, false as
// ClassicalVerificationFailed naming the half's tag, the post-quantum half
// then unexamined); the post-quantum half as ML-DSA-65 over
// M ‖ classical.signature (errors unchanged, false as PqcVerificationFailed).
// The mode is not consulted.
Result<void, CryptoError> verify_hybrid_signature(const std::optional<CryptoKind>& expected, ByteSpan message,
                                                  const HybridSignature& signature);

// A pair of verifying keys decoded once, for a signer whose signatures are
// checked many times (directory keys, link peers): the ML-DSA-65 half keeps
// its expanded matrix, which is most of the cost of one verification.
// verify() gives exactly the result of verify_hybrid_signature; a signature
// that carries other keys than these is checked by that general path.
// Move-only; immutable, so one key may verify on many threads at once.
class HybridVerifyingKey {
 public:
  // The key errors verify_hybrid_signature would report, in its order:
  // Ed25519 length, Ed25519 decoding, ML-DSA-65 length.
  static Result<HybridVerifyingKey, CryptoError> from_keys(ByteSpan ed25519_public_key, ByteSpan mldsa65_public_key);

  const Bytes& ed25519_public_key() const noexcept { return ed25519_; }
  ByteSpan mldsa65_public_key() const noexcept { return mldsa65_.bytes(); }

  Result<void, CryptoError> verify(const std::optional<CryptoKind>& expected, ByteSpan message,
                                   const HybridSignature& signature) const;

 private:
  HybridVerifyingKey(Bytes ed25519, MlDsa65VerifyingKey mldsa65)
      : ed25519_(std::move(ed25519)), mldsa65_(std::move(mldsa65)) {}
  Bytes ed25519_;
  MlDsa65VerifyingKey mldsa65_;
};

// hybrid_pqc_message returns M ‖ classical_signature, the message the
// post-quantum half signs (for signers that hold the halves apart).
Bytes hybrid_pqc_message(ByteSpan message, ByteSpan classical_signature);

// hybrid_sign makes the system's own shape: kind "ORV1", Ed25519 from a
// 32-byte seed, ML-DSA-65 from the key pair, mode HybridRequired. Fails only
// with the Ed25519 signer's errors (a seed of the wrong length).
Result<HybridSignature, CryptoError> hybrid_sign(ByteSpan ed25519_seed, const MlDsa65KeyPair& pqc_key,
                                                 ByteSpan message);

}  // namespace orvim::crypto
