// Signed admission of derived records (detection events, calibration
// bundles): the record's hybrid signature over its canonical bytes, exactly
// as supplied, is checked against the signer's key in the federation
// directory under the strict policy (both the Ed25519 and the ML-DSA-65 part
// must verify). The canonical bytes are not recomputed from the record's
// other fields: they are what was signed, and what the store keeps.
//
// Refusals, each with the token the caller raises:
//   1. a verification error: its text and kind code; the token is
//      "verify_unknown_key" when the signer is not in the directory, else the
//      kind code (a failed directory lookup is verify_hybrid_crypto);
//   2. a verification that did not establish both parts:
//      "hybrid_verify_strict_required" (not logged as a rejection).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::analytics {

struct AdmissionRefusal {
  std::string error_text;  // empty for refusal 2
  std::string kind;        // empty for refusal 2
  std::string token;
};

Result<void, AdmissionRefusal> admit_signed(federation::FederationDirectory& dir,
                                            const std::vector<std::uint8_t>& canonical_bytes,
                                            const std::vector<std::uint8_t>& ed25519_sig,
                                            const std::vector<std::uint8_t>& ml_dsa_65_sig,
                                            const std::string& signing_key_id);

}  // namespace orvim::persist::analytics
