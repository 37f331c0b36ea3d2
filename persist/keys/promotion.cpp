// Promotion of local-tier attestations; see promotion.hpp.
#include "persist/keys/promotion.hpp"

#include "base/codec.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::persist::keys {

using federation::FederationError;

// Moves one local-tier attestation to the federation tier by signing its canonical envelope with
// this node's hybrid key. The row, the signer and the issuer are checked in turn before anything
// is signed, and the directory's promotion is the last call, so an earlier return leaves the row
// as it was.
federation::DirResult<bool> promote_local_attestation(federation::FederationDirectory& dir,
                                                      const engine::LocalSigner* signer,
                                                      std::string_view attestation_id) {
  auto found = dir.get_attestation(attestation_id);
  if (!found) return unexpected(found.error());
  if (!*found) {
    return unexpected(FederationError::invalid_argument("attestation_promote: row " + std::string(attestation_id) +
                                                        " does not exist"));
  }
  // A reference into `found`, not a copy: `found` must stay alive and unchanged while `row` is
  // used.
  const federation::Attestation& row = **found;
  // Tested before the signer, so a repeated request for a promoted row answers false even on a
  // node with no signer.
  if (row.tier == "federation") return false;
  // A federation-tier row carries both signature halves, so a signer
  // without its ML-DSA-65 half cannot promote.
  if (signer == nullptr || !signer->pqc()) {
    const auto why = signer == nullptr ? engine::LocalSignerError::no_local_signer()
                                       : engine::LocalSignerError::pqc_not_configured();
    return unexpected(FederationError::backend("attestation_promote sign_hybrid: " + why.message));
  }
  const std::string own = signer->derived_key_id();
  if (row.attesting_key_id != own) {
    return unexpected(FederationError::signature_invalid("attestation " + row.attestation_id + " is issued by " +
                                                         row.attesting_key_id + ", not by this node's key " + own));
  }
  auto jcs = crypto::to_jcs_bytes(row.attestation_envelope);
  if (!jcs) {
    return unexpected(FederationError::backend("attestation_promote canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
                                               jcs.error().message()));
  }
  const auto digest = crypto::sha256(as_bytes(*jcs));
  // The signature covers the canonical bytes, not `digest`: attestations are verified over the
  // envelope itself, unlike key rows, which are verified over its hash.
  auto sig = signer->sign_hybrid(as_bytes(*jcs));
  if (!sig) return unexpected(FederationError::backend("attestation_promote sign_hybrid: " + sig.error().message));
  const std::string ed = base64_encode(sig->ed25519);
  const std::string pq = base64_encode(sig->ml_dsa_65);
  // By the issuer check above, `own` is also the row's `attesting_key_id`.
  return dir.promote_attestation(attestation_id, hex_encode(digest), ed, own, std::string_view(pq), utc_now());
}

}  // namespace orvim::persist::keys
