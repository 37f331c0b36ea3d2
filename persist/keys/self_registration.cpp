// The key write of the engine's own key record; see self_registration.hpp.
#include "persist/keys/self_registration.hpp"

namespace orvim::persist::keys {

namespace {

std::optional<UtcTime> to_micros(std::optional<UtcTime> t) {
  if (t) t->nanos -= t->nanos % 1000;
  return t;
}

}  // namespace

bool same_registration(const federation::KeyRecord& stored, const federation::KeyRecord& fresh) {
  return stored.key_id == fresh.key_id && stored.pubkey_ed25519_base64 == fresh.pubkey_ed25519_base64 &&
         stored.pubkey_ml_dsa_65_base64 == fresh.pubkey_ml_dsa_65_base64 && stored.algorithm == fresh.algorithm &&
         stored.identity_type == fresh.identity_type && stored.identity_ref == fresh.identity_ref &&
         stored.roles == fresh.roles && stored.original_content_hash == fresh.original_content_hash &&
         stored.scrub_key_id == fresh.scrub_key_id && stored.attestation_evidence == fresh.attestation_evidence &&
         to_micros(stored.valid_until) == to_micros(fresh.valid_until);
}

federation::DirResult<void> put_self_key_record(federation::FederationDirectory& dir,
                                                const federation::SignedKeyRecord& signed_record) {
  // The write first: on a new key id it is the only statement, and its
  // checks (the signature, a revoked or expired key) run on every start.
  auto put = dir.put_public_key(signed_record);
  if (put || put.error().kind != federation::FederationErrorKind::Conflict) return put;
  auto stored = dir.lookup_public_key(signed_record.record.key_id);
  if (!stored) return unexpected(std::move(stored.error()));
  if (*stored && same_registration(**stored, signed_record.record)) return {};
  return put;
}

}  // namespace orvim::persist::keys
