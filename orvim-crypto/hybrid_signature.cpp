// Hybrid signature composition and verification; see hybrid_signature.hpp.
#include "orvim-crypto/hybrid_signature.hpp"

#include <algorithm>
#include <string>

#include "orvim-crypto/ed25519.hpp"

namespace orvim::crypto {

namespace {
// Public keys only, so an ordinary comparison is fine.
bool equal_bytes(ByteSpan a, ByteSpan b) { return std::ranges::equal(a, b); }
}  // namespace

// Signer and verifier must agree on this order: hybrid_sign signs these joined bytes, while the
// verifying paths pass the same two parts to a concat verifier. A 10-byte message with a 64-byte
// classical signature gives 74 bytes, message first.
Bytes hybrid_pqc_message(ByteSpan message, ByteSpan classical_signature) {
  return concat(message, classical_signature);
}

Result<void, CryptoError> verify_hybrid_signature(const std::optional<CryptoKind>& expected, ByteSpan message,
                                                  const HybridSignature& signature) {
  // With no expected kind this check is skipped and the record's own kind is accepted as it
  // stands. Neither half signs the kind, so nothing further down would notice a different one.
  if (expected && *expected != signature.crypto_kind) {
    return unexpected(CryptoError::crypto_kind_mismatch(*expected, signature.crypto_kind));
  }
  const auto classical = verify_ed25519(signature.classical.public_key, message, signature.classical.signature);
  // Two outcomes are kept apart: an empty Result means malformed input and passes its own error
  // on, while a contained false means well-formed input whose signature does not hold.
  if (!classical) return unexpected(classical.error());
  if (!*classical) return unexpected(CryptoError::classical_verification_failed(signature.classical.algorithm));
  // The post-quantum half covers M ‖ classical signature, hashed as two
  // parts instead of joined in a new buffer.
  const auto pqc = mldsa65_verify_concat(signature.pqc.public_key, message, signature.classical.signature,
                                         signature.pqc.signature);
  if (!pqc) return unexpected(pqc.error());
  if (!*pqc) return unexpected(CryptoError::pqc_verification_failed(signature.pqc.algorithm));
  return {};
}

Result<HybridVerifyingKey, CryptoError> HybridVerifyingKey::from_keys(ByteSpan ed25519_public_key,
                                                                      ByteSpan mldsa65_public_key) {
  if (ed25519_public_key.size() != kEd25519PublicKeyLen) {
    return unexpected(CryptoError::invalid_public_key("Ed25519 public key must be 32 bytes, got " +
                                                      std::to_string(ed25519_public_key.size())));
  }
  // verify() later calls verify_ed25519_decoded, which skips the key checks, so a key that does
  // not decode has to be stopped here. The length is tested first because a wrong length also
  // makes this call return false and would be reported as a decoding error.
  if (!ed25519_point_decodes(ed25519_public_key)) {
    return unexpected(CryptoError::invalid_public_key("signature error: Cannot decompress Edwards point"));
  }
  auto pq = MlDsa65VerifyingKey::from_bytes(mldsa65_public_key);
  if (!pq) return unexpected(std::move(pq.error()));
  return HybridVerifyingKey(Bytes(ed25519_public_key.begin(), ed25519_public_key.end()), std::move(*pq));
}

Result<void, CryptoError> HybridVerifyingKey::verify(const std::optional<CryptoKind>& expected, ByteSpan message,
                                                     const HybridSignature& signature) const {
  // The cached path never reads the keys inside the signature, so without this comparison a record
  // carrying another key would be judged against the cached one. Keys of a different length
  // compare unequal too, and so get their usual error from the general path.
  if (!equal_bytes(signature.classical.public_key, ed25519_) ||
      !equal_bytes(signature.pqc.public_key, mldsa65_.bytes())) {
    return verify_hybrid_signature(expected, message, signature);
  }
  if (expected && *expected != signature.crypto_kind) {
    return unexpected(CryptoError::crypto_kind_mismatch(*expected, signature.crypto_kind));
  }
  const auto classical = detail::verify_ed25519_decoded(ed25519_, message, signature.classical.signature);
  if (!classical) return unexpected(classical.error());
  if (!*classical) return unexpected(CryptoError::classical_verification_failed(signature.classical.algorithm));
  const auto pqc = mldsa65_.verify_concat(message, signature.classical.signature, signature.pqc.signature);
  if (!pqc) return unexpected(pqc.error());
  if (!*pqc) return unexpected(CryptoError::pqc_verification_failed(signature.pqc.algorithm));
  return {};
}

Result<HybridSignature, CryptoError> hybrid_sign(ByteSpan ed25519_seed, const MlDsa65KeyPair& pqc_key,
                                                 ByteSpan message) {
  // The classical signature has to exist first because the post-quantum half signs over it.
  auto classical_sig = ed25519_sign(ed25519_seed, message);
  if (!classical_sig) return unexpected(classical_sig.error());
  auto classical_pk = ed25519_public_key(ed25519_seed);
  if (!classical_pk) return unexpected(classical_pk.error());
  HybridSignature out;
  out.crypto_kind = kCryptoKindOrv1;
  out.classical = {ClassicalAlgorithm::Ed25519, std::move(*classical_sig), std::move(*classical_pk)};
  // Reads the signature from out.classical, since classical_sig was moved from in the assignment
  // above.
  out.pqc = {PqcAlgorithm::MlDsa65, mldsa65_sign(pqc_key, hybrid_pqc_message(message, out.classical.signature)),
             mldsa65_public_key_bytes(pqc_key)};
  out.mode = SignatureMode::HybridRequired;
  return out;
}

}  // namespace orvim::crypto
