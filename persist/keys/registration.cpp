// The registration gate of federation keys; see registration.hpp.
#include "persist/keys/registration.hpp"

#include "base/codec.hpp"
#include "persist/federation/admission.hpp"
#include "persist/keys/pqc_completion.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::keys {

using federation::FederationError;

// Admits a signed key record to the directory only after its fields, its content hash and its
// hybrid signature have been checked. The digest computed from the envelope serves twice: as hex
// it must match the declared hash, and as raw bytes it is the message the signature is verified
// over. The write comes last, so a refused record never reaches it.
federation::DirResult<void> register_federation_key(federation::FederationDirectory& dir,
                                                    const federation::SignedKeyRecord& signed_record) {
  const federation::KeyRecord& k = signed_record.record;
  if (k.algorithm != "hybrid") {
    return unexpected(
        FederationError::invalid_argument("algorithm must be 'hybrid' for registration (got '" + k.algorithm + "')"));
  }
  if (k.key_id.empty()) return unexpected(FederationError::invalid_argument("key_id must be non-empty for registration"));
  if (k.scrub_key_id.empty()) {
    return unexpected(FederationError::invalid_argument("scrub_key_id must be non-empty for registration"));
  }
  if (auto ok = federation::validate_pubkey_ed25519_base64(k); !ok) return ok;
  auto digest = scrub_message(PqcTable::Keys, k.registration_envelope);
  if (!digest) {
    return unexpected(FederationError::invalid_argument(
        "registration_envelope canonicalize: canonicalization byte-equivalence violated: " + digest.error()));
  }
  const std::string digest_hex = hex_encode(*digest);
  // An exact string comparison: the same hash declared in upper-case hex is refused.
  if (digest_hex != k.original_content_hash) {
    return unexpected(FederationError::signature_invalid("registration original_content_hash mismatch: envelope "
                                                         "canonicalizes to " +
                                                         digest_hex + ", record declares " + k.original_content_hash));
  }
  // Starts as a copy of the record, which is right for a self-signed key. When another key signed,
  // the registered row replaces it, so the public keys come from the directory and not from the
  // submitted record.
  federation::KeyRecord signer = k;
  if (k.scrub_key_id != k.key_id) {
    auto found = dir.lookup_public_key(k.scrub_key_id);
    if (!found) return unexpected(found.error());
    if (!*found) {
      return unexpected(FederationError::signature_invalid("registration signer (scrub_key_id=" + k.scrub_key_id +
                                                           ") is not registered"));
    }
    signer = std::move(**found);
  }
  // These views borrow from `k` and `signer`, so they are taken only once `signer` is final; a
  // view taken before the replacement above could dangle. An absent half stays empty, and the
  // strict policy then refuses it.
  std::optional<std::string_view> sig_pq, key_pq;
  if (k.scrub_signature_pqc) sig_pq = *k.scrub_signature_pqc;
  if (signer.pubkey_ml_dsa_65_base64) key_pq = *signer.pubkey_ml_dsa_65_base64;
  auto ok = verify::verify_hybrid(*digest, k.scrub_signature_classical, sig_pq, signer.pubkey_ed25519_base64, key_pq,
                                  verify::HybridPolicy::strict());
  if (!ok) {
    return unexpected(FederationError::signature_invalid("registration hybrid-verify: " + ok.error().message + " (" +
                                                         std::string(ok.error().code()) + ")"));
  }
  return dir.put_public_key(signed_record);
}

}  // namespace orvim::persist::keys
