// Hybrid verification against directory keys; see key_verify.hpp.
#include "persist/federation/key_verify.hpp"

#include "persist/federation/rooting.hpp"

namespace orvim::persist::federation {

// Checks a signature with the keys the directory holds for a key id. Control passes three gates in
// a fixed order: the row must exist, it must be usable at the chosen time, and only then is the
// signature judged. The first gate that fails ends the call with one error, whose kind decides the
// code reported, so a bad signature under a revoked key is reported as the revocation.
std::string_view KeyVerifyError::code() const {
  switch (kind) {
    case KeyVerifyErrorKind::UnknownKey: return "directory_unknown_key";
    case KeyVerifyErrorKind::KeyRevoked: return "directory_key_revoked";
    case KeyVerifyErrorKind::KeyExpired: return "directory_key_expired";
    case KeyVerifyErrorKind::Directory: return "directory_error";
    // The nested kind is filled in only when the signature check fails; the fixed text covers a
    // Hybrid error built without one.
    case KeyVerifyErrorKind::Hybrid: return hybrid ? verify::kind_code(*hybrid) : "verify_hybrid_crypto";
  }
  return "directory_error";
}

Result<verify::HybridOutcome, KeyVerifyError> verify_hybrid_via_directory(
    FederationDirectory& dir, std::string_view key_id, ByteSpan message, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const verify::HybridPolicy& policy,
    std::optional<verify::Duration> row_age, std::optional<UtcTime> at) {
  auto key = dir.lookup_public_key(key_id);
  // A failed read stays distinct from an absent row, so a storage fault is not reported as an
  // unknown key.
  if (!key) return unexpected(KeyVerifyError{KeyVerifyErrorKind::Directory, key.error().message, std::nullopt});
  if (!*key) {
    return unexpected(
        KeyVerifyError{KeyVerifyErrorKind::UnknownKey, "unknown signing key id: " + std::string(key_id), std::nullopt});
  }
  auto unusable = key_unusable_at(dir, **key, at.value_or(utc_now()));
  if (!unusable) return unexpected(KeyVerifyError{KeyVerifyErrorKind::Directory, unusable.error().message, std::nullopt});
  if (*unusable) {
    // Every reason other than revocation is reported as expiry, including one added to
    // RootingReason later; the detail in the message still carries the actual cause.
    const auto kind = (*unusable)->reason == RootingReason::KeyRevoked ? KeyVerifyErrorKind::KeyRevoked
                                                                       : KeyVerifyErrorKind::KeyExpired;
    return unexpected(KeyVerifyError{kind, "signing key unusable: " + (*unusable)->detail, std::nullopt});
  }
  // Every key the row holds takes part: a hybrid-pending row (no ML-DSA key
  // yet) is judged by the policy, but a completed key never verifies an
  // Ed25519-only signature, whatever the policy says.
  std::optional<std::string_view> pq_key;
  if ((*key)->pubkey_ml_dsa_65_base64) pq_key = *(*key)->pubkey_ml_dsa_65_base64;
  auto ok = verify::verify_hybrid(message, ed25519_sig_b64, ml_dsa_65_sig_b64, (*key)->pubkey_ed25519_base64, pq_key,
                                  policy, row_age);
  if (!ok) return unexpected(KeyVerifyError{KeyVerifyErrorKind::Hybrid, ok.error().message, ok.error().kind});
  return *ok;
}

}  // namespace orvim::persist::federation
