// Hybrid verification against a key held in the directory: the signer's
// public keys are read from the directory, and a key that is revoked (a
// revocation in effect at the check's time) or outside its validity period
// verifies nothing, whatever the signature, and a key whose ML-DSA-65 half is
// on record never verifies an Ed25519-only signature. The Python module's
// "verify through the directory" methods use it, so that a revocation stops a
// key everywhere it is consulted, not only in the rooting walk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/federation/directory.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::federation {

enum class KeyVerifyErrorKind : std::uint8_t {
  UnknownKey,   // "unknown signing key id: {}"
  KeyRevoked,   // "signing key unusable: {}"
  KeyExpired,   // "signing key unusable: {}"
  Directory,    // the directory error's message
  Hybrid,       // the hybrid verification error's message
};

struct KeyVerifyError {
  KeyVerifyErrorKind kind{};
  std::string message;
  std::optional<verify::HybridVerifyErrorKind> hybrid;  // set for Hybrid

  // "directory_unknown_key", "directory_key_revoked", "directory_key_expired",
  // "directory_error", or the hybrid error's own kind code.
  std::string_view code() const;
};

Result<verify::HybridOutcome, KeyVerifyError> verify_hybrid_via_directory(
    FederationDirectory& dir, std::string_view key_id, ByteSpan message, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const verify::HybridPolicy& policy,
    std::optional<verify::Duration> row_age = std::nullopt, std::optional<UtcTime> at = std::nullopt);

}  // namespace orvim::persist::federation
