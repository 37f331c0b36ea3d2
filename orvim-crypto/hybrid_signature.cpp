// Hybrid signature composition and verification; see hybrid_signature.hpp.
#include "orvim-crypto/hybrid_signature.hpp"

#include "orvim-crypto/ed25519.hpp"

namespace orvim::crypto {

Bytes hybrid_pqc_message(ByteSpan message, ByteSpan classical_signature) {
  return concat(message, classical_signature);
}

Result<void, CryptoError> verify_hybrid_signature(const std::optional<CryptoKind>& expected, ByteSpan message,
                                                  const HybridSignature& signature) {
  if (expected && *expected != signature.crypto_kind) {
    return unexpected(CryptoError::crypto_kind_mismatch(*expected, signature.crypto_kind));
  }
  const auto classical = verify_ed25519(signature.classical.public_key, message, signature.classical.signature);
  if (!classical) return unexpected(classical.error());
  if (!*classical) return unexpected(CryptoError::classical_verification_failed(signature.classical.algorithm));
  const Bytes pqc_message = hybrid_pqc_message(message, signature.classical.signature);
  const auto pqc = mldsa65_verify(signature.pqc.public_key, pqc_message, signature.pqc.signature);
  if (!pqc) return unexpected(pqc.error());
  if (!*pqc) return unexpected(CryptoError::pqc_verification_failed(signature.pqc.algorithm));
  return {};
}

Result<HybridSignature, CryptoError> hybrid_sign(ByteSpan ed25519_seed, const MlDsa65KeyPair& pqc_key,
                                                 ByteSpan message) {
  auto classical_sig = ed25519_sign(ed25519_seed, message);
  if (!classical_sig) return unexpected(classical_sig.error());
  auto classical_pk = ed25519_public_key(ed25519_seed);
  if (!classical_pk) return unexpected(classical_pk.error());
  HybridSignature out;
  out.crypto_kind = kCryptoKindOrv1;
  out.classical = {ClassicalAlgorithm::Ed25519, std::move(*classical_sig), std::move(*classical_pk)};
  out.pqc = {PqcAlgorithm::MlDsa65, mldsa65_sign(pqc_key, hybrid_pqc_message(message, out.classical.signature)),
             mldsa65_public_key_bytes(pqc_key)};
  out.mode = SignatureMode::HybridRequired;
  return out;
}

}  // namespace orvim::crypto
