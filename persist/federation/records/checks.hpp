// Record-level checks that the directory's write operations run on incoming
// records before storing them.
//
//   check_asserted_at_skew        a record may not claim a time more than 300 s
//                                 ahead of the receiver's clock (exactly 300 s
//                                 passes; any past time passes).
//   check_org_write_authority     a root steward may always write for an org;
//                                 anyone else needs an active org_admin grant in
//                                 that org whose signed chain verifies against the
//                                 key directory up to a root steward.
//   verify_partner_record_stewards
//                                 the set-valued arrays of the partner record's
//                                 envelope must be sorted (so every steward signs
//                                 the same RFC 8785 bytes), then at least
//                                 `threshold` roster members must have signed
//                                 those bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "orvim-verify-core/threshold.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/records/organization.hpp"

namespace orvim::persist::federation {

inline constexpr std::int64_t kMaxAssertedAtSkewSeconds = 300;

// Fails with ClockSkewViolation carrying both times as RFC 3339 text.
Result<void, FederationError> check_asserted_at_skew(UtcTime asserted_at, UtcTime now);

// `memberships` are the org's membership rows; their signed envelopes are
// the grants. Fails with OperationalAuthority
// "actor {} lacks OrgAdmin in org {} (reason: NoQualifyingGrant|ChainNotAnchored)".
Result<void, FederationError> check_org_write_authority(std::string_view attesting_key_id, std::string_view org_id,
                                                        std::span<const OrgMembership> memberships,
                                                        std::span<const verify::ThresholdMember> key_directory,
                                                        std::span<const std::string> root_stewards);

// The envelope members whose arrays hold sets of texts and must be sorted.
inline constexpr std::string_view kPartnerSetSemanticsMembers[] = {
    "allowed_identity_templates", "capabilities_denied", "capabilities_granted", "geographic_restrictions"};

// Fails with SetSemanticsUnsorted naming the first unsorted member, or with
// OperationalAuthority "partner_record quorum: {}" when the quorum fails.
Result<void, FederationError> verify_partner_record_stewards(const SignedPartnerRecord& signed_record,
                                                             std::span<const verify::ThresholdMember> roster);

}  // namespace orvim::persist::federation
