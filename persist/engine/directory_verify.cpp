// Directory-backed hybrid verification.
#include "persist/engine/directory_verify.hpp"

#include <string>

namespace orvim::persist::engine {

// Turns a signer's key id into public keys through the directory and passes them, with the
// signatures, policy and row age, to the hybrid check.
Result<verify::HybridOutcome, verify::HybridVerifyError> verify_hybrid_with_directory(
    federation::FederationDirectory& directory, ByteSpan canonical_bytes, std::string_view signing_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const verify::HybridPolicy& policy, std::optional<verify::Duration> row_age) {
  using K = verify::HybridVerifyErrorKind;
  auto record = directory.lookup_public_key(signing_key_id);
  if (!record) {
    return unexpected(verify::HybridVerifyError{K::Crypto, "crypto: federation directory lookup: " + record.error().message});
  }
  // The outer result tells whether the directory answered, the inner optional whether it knows the
  // key; testing in that order keeps both dereferences valid.
  if (!record->has_value()) return unexpected(verify::HybridVerifyError{K::Crypto, "crypto: verify_unknown_key"});
  const auto& key = **record;
  // Stays empty when the record has no ML-DSA-65 key. The view points into `record`, which lives
  // until the return.
  std::optional<std::string_view> pq_key;
  if (key.pubkey_ml_dsa_65_base64) pq_key = *key.pubkey_ml_dsa_65_base64;
  return verify::verify_hybrid(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, key.pubkey_ed25519_base64, pq_key,
                               policy, row_age);
}

}  // namespace orvim::persist::engine
