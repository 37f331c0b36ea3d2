// Hybrid verification against the federation directory: the signer's key
// record supplies the public keys; `verify_hybrid` does the rest.
//
//   1. look the key id up with the directory's `lookup_public_key`;
//      a failing lookup: Crypto "crypto: federation directory lookup: {}";
//      no record: Crypto "crypto: verify_unknown_key";
//   2. `verify_hybrid` over the bytes with the two signatures, the record's
//      `pubkey_ed25519_base64` and `pubkey_ml_dsa_65_base64`, the policy and
//      the row age; its result is returned unchanged.
// The record's validity period, revocations and roles are not consulted,
// and nothing is written. The same body serves every back end, since it
// reaches storage only through the directory interface.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/federation/directory.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::engine {

Result<verify::HybridOutcome, verify::HybridVerifyError> verify_hybrid_with_directory(
    federation::FederationDirectory& directory, ByteSpan canonical_bytes, std::string_view signing_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const verify::HybridPolicy& policy, std::optional<verify::Duration> row_age = std::nullopt);

// The per-back-end names the store code uses; both are the function above.
inline Result<verify::HybridOutcome, verify::HybridVerifyError> verify_hybrid_with_directory_sqlite(
    federation::FederationDirectory& directory, ByteSpan canonical_bytes, std::string_view signing_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const verify::HybridPolicy& policy, std::optional<verify::Duration> row_age = std::nullopt) {
  return verify_hybrid_with_directory(directory, canonical_bytes, signing_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                      policy, row_age);
}

}  // namespace orvim::persist::engine
