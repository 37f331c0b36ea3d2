// Federation-tier attestations the node emits under its own local key:
// attestations in general, delegations and their withdrawals.
//
// emit_attestation, in order:
//   1. signer key id = derive_key_id(local key alias, Ed25519 public key);
//   2. canonical bytes = RFC 8785 form of the envelope; failure:
//      "emit_attestation canonicalize: canonicalization byte-equivalence
//       violated: jcs (rfc 8785): {}";
//   3. hybrid signature over them (Ed25519, then ML-DSA-65 covering it);
//      failure: "emit_attestation sign_hybrid: {} — a conformant
//      federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer
//      (CC 5.3.2.4.3.1)";
//   4. the record (below) through the directory's `put_attestation`, whose
//      refusal is returned unchanged; the result is the new id.
// Steps 2 and 3 fail with the directory's back-end kind.
//
// The stored record: a fresh version-4 UUID as id; attesting and scrub key
// = the signer key id; attested key = the input's, else the signer key id;
// type, weight, expiry, envelope, subject key ids (absent when empty) and
// cohort (default "federation") from the input; asserted, scrub and
// post-quantum completion times = one reading of the clock; content hash =
// lower-case hex SHA-256 of the canonical bytes; both halves in standard
// base64; tier "federation"; no row hash (the directory computes it), no
// admission-rule withdrawal, no promotion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/records/attestation.hpp"

namespace orvim::persist::engine {

// canonicalize_emit_envelope: the envelope's RFC 8785 bytes, or the
// federation back-end error of step 2.
Result<std::string, federation::FederationError> canonicalize_emit_envelope(const json::Value& envelope);

// new_uuid_v4: a random version-4 UUID, hyphenated lower-case hex.
std::string new_uuid_v4();

// store_emitted_attestation: builds the record of the file comment and
// writes it with `put_attestation`; returns its id.
Result<std::string, federation::FederationError> store_emitted_attestation(
    federation::FederationDirectory& directory, const std::string& signer_key_id, std::string_view canonical_bytes,
    const HybridSignature& signature, const federation::EmitAttestationInput& input, UtcTime now);

// emit_attestation: the steps of the file comment with `signer` (null: the
// sign step fails with the no-local-signer text).
Result<std::string, federation::FederationError> emit_attestation(federation::FederationDirectory& directory,
                                                                  const LocalSigner* signer,
                                                                  const federation::EmitAttestationInput& input);

// emit_attestation_self: the same steps for the engine's own composed
// signer, worded as its own operation: no signer gives "emit_attestation_self
// derive key_id: {}", a failed signature "emit_attestation_self sign_hybrid:
// {} — a conformant federation-tier emit requires a composed hybrid (Ed25519 +
// ML-DSA-65) signer (CC 5.3.2.4.3.1)".
Result<std::string, federation::FederationError> emit_attestation_self(federation::FederationDirectory& directory,
                                                                       const LocalSigner* signer,
                                                                       const federation::EmitAttestationInput& input);

// withdraws_envelope_json: {"kind":"withdraws","references_attestation_id":
// attestation_id, "references_attestation_type": attestation_type}, the
// envelope of a withdrawal of that attestation.
json::Value withdraws_envelope_json(std::string_view attestation_id, std::string_view attestation_type);

// emit_delegation: a "delegates_to" attestation naming the delegate as the
// attested key. Reads nothing first.
Result<std::string, federation::FederationError> emit_delegation(federation::FederationDirectory& directory,
                                                                 const LocalSigner* signer,
                                                                 std::string_view delegate_key_id,
                                                                 const std::vector<std::string>& scope,
                                                                 bool sub_delegation);
// emit_withdraws: a "withdraws" attestation of `attestation_id`, keyed by
// `attested_key_id`. It does not look the target up.
Result<std::string, federation::FederationError> emit_withdraws(federation::FederationDirectory& directory,
                                                                const LocalSigner* signer,
                                                                std::string_view attestation_id,
                                                                std::string_view attested_key_id);

}  // namespace orvim::persist::engine
