// The shared admission of registry records; see registry_admission.hpp.
#include "persist/federation/registry_admission.hpp"

#include <algorithm>

#include "orvim-crypto/canonical_json.hpp"
#include "persist/engine/payment_check.hpp"
#include "persist/federation/records/checks.hpp"

namespace orvim::persist::federation {

using ::orvim::verify::ThresholdMember;
namespace vc = ::orvim::verify;

namespace {

// The two checks every registry write starts with.
DirResult<void> common_admission(UtcTime asserted_at, const json::Value& envelope) {
  if (auto skew = check_asserted_at_skew(asserted_at, utc_now()); !skew) return unexpected(skew.error());
  if (auto pay = engine::check_no_payment_processor_identifier(envelope); !pay) return unexpected(pay.error());
  return {};
}

// The record's own signature: hybrid, over the RFC 8785 bytes of its
// envelope, by the key-directory entry of its attesting key. Without it any
// holder of a membership row could replay or alter a record in an admin's
// name. A missing directory entry, an envelope that cannot be canonicalised
// and halves that do not verify are all a bad signature, refused as such and
// kept apart from the authority refusal of check_org_write_authority: a
// caller can tell a record nobody verifiably signed from a signer who lacks
// the grant. This holds for a root steward's record as well.
DirResult<void> verify_own_signature(std::string_view kind, std::string_view attesting_key_id,
                                     const json::Value& envelope, const std::string& ed25519_b64,
                                     const std::optional<std::string>& mldsa65_b64,
                                     const std::vector<ThresholdMember>& key_directory) {
  auto entry = std::find_if(key_directory.begin(), key_directory.end(),
                            [&](const ThresholdMember& m) { return m.member_id == attesting_key_id; });
  if (entry == key_directory.end())
    return unexpected(FederationError::signature_invalid(std::string(kind) + " attesting key " +
                                                     std::string(attesting_key_id) + " is not in the key directory"));
  auto bytes = crypto::to_jcs_bytes(envelope);
  if (!bytes)
    return unexpected(
        FederationError::signature_invalid(std::string(kind) + " envelope canonicalization: " + bytes.error().detail));
  const ThresholdMember roster[] = {*entry};
  const vc::ThresholdSignature sig[] = {{std::string(attesting_key_id), ed25519_b64, mldsa65_b64}};
  if (!vc::verify_threshold(as_bytes(*bytes), roster, sig, 1, false))
    return unexpected(FederationError::signature_invalid(std::string(kind) + " signature by " +
                                                     std::string(attesting_key_id) + " does not verify"));
  return {};
}

}  // namespace

DirResult<void> admit_organization(FederationDirectory& dir, const Organization& o,
                                   const std::vector<ThresholdMember>& key_directory,
                                   const std::vector<std::string>& root_stewards) {
  if (auto c = common_admission(o.asserted_at, o.signed_envelope); !c) return c;
  if (auto v = verify_own_signature("organization", o.attesting_key_id, o.signed_envelope,
                                    o.ed25519_signature_base64, o.mldsa65_signature_base64, key_directory);
      !v)
    return v;
  auto memberships = dir.list_org_memberships_for(o.org_id);
  if (!memberships) return unexpected(memberships.error());
  return check_org_write_authority(o.attesting_key_id, o.org_id, *memberships, key_directory, root_stewards);
}

DirResult<void> admit_org_membership(FederationDirectory& dir, const OrgMembership& m,
                                     const std::vector<ThresholdMember>& key_directory,
                                     const std::vector<std::string>& root_stewards) {
  if (auto c = common_admission(m.asserted_at, m.signed_envelope); !c) return c;
  if (auto v = verify_own_signature("org_membership", m.attesting_key_id, m.signed_envelope,
                                    m.ed25519_signature_base64, m.mldsa65_signature_base64, key_directory);
      !v)
    return v;
  auto memberships = dir.list_org_memberships_for(m.org_id);
  if (!memberships) return unexpected(memberships.error());
  return check_org_write_authority(m.attesting_key_id, m.org_id, *memberships, key_directory, root_stewards);
}

DirResult<void> admit_partner_record(FederationDirectory& dir, const SignedPartnerRecord& sr,
                                     const std::vector<ThresholdMember>& steward_roster) {
  const PartnerRecord& p = sr.partner_record;
  if (auto c = common_admission(p.asserted_at, p.signed_envelope); !c) return c;
  // Distinct stewards without a revocation in effect: the first entry of a
  // member id is its seat, and a revoked steward's key signs nothing.
  const UtcTime now = utc_now();
  std::vector<ThresholdMember> live;
  for (const auto& m : steward_roster) {
    if (std::any_of(live.begin(), live.end(), [&](const ThresholdMember& l) { return l.member_id == m.member_id; }))
      continue;
    auto revs = dir.revocations_for(m.member_id);
    if (!revs) return unexpected(revs.error());
    if (std::any_of(revs->begin(), revs->end(), [&](const Revocation& r) { return r.effective_at <= now; }))
      continue;
    live.push_back(m);
  }
  if (auto q = verify_partner_record_stewards(sr, live); !q) return unexpected(q.error());

  return {};
}

}  // namespace orvim::persist::federation
