// Record-level checks run before a directory write.
#include "persist/federation/records/checks.hpp"

#include <algorithm>
#include <vector>

#include "orvim-crypto/canonical_json.hpp"
#include "orvim-verify-core/org_authority.hpp"
#include "orvim-verify-core/verify_error.hpp"

namespace orvim::persist::federation {

namespace {
// Used only for the clock-skew message. The suffix is PlusZero where time_text uses Z, so the same
// instant reads differently here than in a written record.
std::string skew_time_text(UtcTime t) { return format_rfc3339(t, FracDigits::Auto, UtcSuffix::PlusZero); }
}  // namespace

Result<void, FederationError> check_asserted_at_skew(UtcTime asserted_at, UtcTime now) {
  // Only the seconds move, so the nanoseconds need no carry and the bound is exact: with now at
  // 1000 s + 5 ns, 1300 s + 5 ns passes and 1300 s + 6 ns fails.
  const UtcTime limit{now.seconds + kMaxAssertedAtSkewSeconds, now.nanos};
  if (asserted_at <= limit) return {};
  return unexpected(FederationError::clock_skew_violation(skew_time_text(asserted_at), skew_time_text(now)));
}

Result<void, FederationError> check_org_write_authority(std::string_view attesting_key_id, std::string_view org_id,
                                                        std::span<const OrgMembership> memberships,
                                                        std::span<const verify::ThresholdMember> key_directory,
                                                        std::span<const std::string> root_stewards) {
  // An exact text match with a root steward ends the check before any grant is looked at, so it
  // passes even with no memberships.
  if (std::find(root_stewards.begin(), root_stewards.end(), attesting_key_id) != root_stewards.end()) return {};
  std::vector<verify::SignedEnvelopeRecord> grants;
  grants.reserve(memberships.size());
  for (const auto& m : memberships) {
    // Initialised by position: Ed25519 signature, ML-DSA-65 signature, envelope. The row's other
    // columns are not passed on, so they cannot influence the decision.
    grants.push_back({m.ed25519_signature_base64, m.mldsa65_signature_base64, m.signed_envelope});
  }
  const auto decision = verify::resolve_org_authority(attesting_key_id, org_id, verify::OrgRole::OrgAdmin, grants,
                                                      key_directory, root_stewards);
  if (decision.authorized) return {};
  return unexpected(FederationError::operational_authority(
      "actor " + std::string(attesting_key_id) + " lacks OrgAdmin in org " + std::string(org_id) +
      " (reason: " + std::string(verify::to_string(decision.reason)) + ")"));
}

Result<void, FederationError> verify_partner_record_stewards(const SignedPartnerRecord& signed_record,
                                                             std::span<const verify::ThresholdMember> roster) {
  const json::Value& envelope = signed_record.partner_record.signed_envelope;
  // Runs before the quorum check, so an unsorted envelope is reported as such even when its
  // signatures would also fail.
  if (auto sorted = crypto::require_sorted_set_arrays(envelope, kPartnerSetSemanticsMembers); !sorted) {
    // The detail passes through an integrity error only to obtain that error's message wording;
    // the caller still receives SetSemanticsUnsorted.
    return unexpected(FederationError::set_semantics_unsorted(
        verify::VerifyCoreError::integrity(sorted.error().detail).message()));
  }
  auto quorum = verify::verify_partner_record_steward_quorum(envelope, roster, signed_record.steward_signatures,
                                                             signed_record.threshold);
  if (!quorum) return unexpected(FederationError::operational_authority("partner_record quorum: " + quorum.error().message()));
  return {};
}

}  // namespace orvim::persist::federation
