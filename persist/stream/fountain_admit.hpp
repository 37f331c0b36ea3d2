// Admission of a fountain-coded content unit: a hybrid-signed manifest and
// the symbols offered with it. Nothing is read from the store.
//
// The publisher is the manifest's `pqc_key_id`, and its keys are the ones the
// directory holds for that id: the envelope's "pubkey_ed25519" (and
// "pubkey_ml_dsa_65" when given) must be the directory's keys, so a manifest
// that carries its own key cannot pass as another publisher's. The signature
// is checked through the directory (revoked or expired keys verify nothing),
// with both halves required.
//
// Refusals, first failing step wins (kind code: detail):
//   fountain_admit_hybrid_verify        "manifest envelope missing pubkey_ed25519"
//   fountain_admit_unsupported_version  "unsupported fountain manifest_version {} (this build supports 1)"
//   fountain_admit_hybrid_required      empty signature_ml_dsa_65, or a publisher key without an ML-DSA-65 half
//   fountain_admit_hybrid_verify        "fountain manifest hybrid verify failed: {}" (directory lookup, key
//                                       mismatch; for the signature only the failure's kind code, e.g.
//                                       "verify_hybrid_crypto")
//   fountain_admit_symbol_hashes_len    "symbol_hashes len {} != n_source + k_repair ({})"
//   per symbol: fountain_admit_symbol_content_id, fountain_admit_symbol_id_range,
//               fountain_admit_duplicate_symbol_id, fountain_admit_symbol_hash
#pragma once

#include <vector>

#include "base/error.hpp"
#include "persist/blob/fountain.hpp"
#include "persist/federation/directory.hpp"
#include "persist/stream/fountain_error.hpp"

namespace orvim::persist::stream {

Result<void, FountainStoreError> admit_fountain_content(const blob::FountainManifestV1& manifest,
                                                        const std::vector<blob::FountainSymbolV1>& symbols,
                                                        federation::FederationDirectory* dir);

// symbol_sha256_hex: the lower-case hex SHA-256 of a symbol's bytes.
std::string symbol_sha256_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace orvim::persist::stream
