// The admission of a signed (federation-tier) attestation, written once for
// every back end: the trust gate, the attester's registration, dimension,
// consent-record, cohort-scope and write-scope rules, the once-only
// structural composers, the envelope schema, the withdrawal rules (1 to 4),
// the moderation duty, node agency and the hybrid signature of the attester,
// who must be usable now.
//
// A back end supplies the two reads whose statements are its own (the
// attester's identity type, and whether the issuer already stored the same
// composer against the same target) and the services it holds (gate,
// schema resolver); every other read goes through the directory interface.
// Nothing is written here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::federation {

struct AttestationAdmissionServices {
  std::optional<AdmissionGate> gate;
  // Never null in practice; a null resolver knows no schema.
  std::shared_ptr<SchemaResolver> resolver;
  // The identity type of a registered key, or none when the key is unknown.
  std::function<DirResult<std::optional<std::string>>(std::string_view key_id)> attester_identity_type;
  // True when `issuer` already stored an attestation of `type` whose
  // envelope references `referenced_id`.
  std::function<DirResult<bool>(std::string_view type, std::string_view issuer, std::string_view referenced_id)>
      composer_stored;
};

// "recants", "withdraws" and "supersedes": attestations that point at an
// earlier one and are stored once per (type, issuer, target).
bool is_structural_composer(std::string_view attestation_type);

// The local row `a` as a promotion restates it: the given content hash,
// signatures and signer, the signing time as its scrub time (and as its
// completion time when a post-quantum signature comes with it), federation
// tier. Admission runs on the result before anything is stored.
void apply_promotion(Attestation& a, std::string_view original_content_hash, std::string_view signature_classical,
                     std::string_view scrub_key_id, std::optional<std::string_view> signature_pqc, UtcTime signed_at);

// Runs every rule on `a` in order and stops at the first refusal. On success
// the record is ready to store at federation tier: its
// `withdraws_admission_rule` holds the computed rule (or none), its tier is
// "federation", `promoted_at` is cleared and its row hash recomputed. False:
// a structural composer the issuer already stored, nothing to write.
DirResult<bool> admit_federation_attestation(FederationDirectory& dir, Attestation& a,
                                             const AttestationAdmissionServices& services);

}  // namespace orvim::persist::federation
