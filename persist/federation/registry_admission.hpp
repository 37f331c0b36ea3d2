// The admission of organisation, membership and partner records, written
// once for every back end. Every record: asserted_at at most 300 s ahead of
// this clock and no payment-processor identifier anywhere in its envelope.
// Organisations and memberships: the record's own hybrid signature over the
// RFC 8785 bytes of its envelope verifies against the key-directory entry of
// its attesting key, and the attester is a root steward or holds OrgAdmin in
// the org (read from the directory's stored memberships). Partner records:
// a quorum of distinct stewards of the roster, a steward with a revocation
// in effect not counting. The revision rule of partner records needs the
// stored history under the back end's own serialisation and stays there.
#pragma once

#include <string>
#include <vector>

#include "persist/federation/directory.hpp"

namespace orvim::persist::federation {

DirResult<void> admit_organization(FederationDirectory& dir, const Organization& org,
                                   const std::vector<::orvim::verify::ThresholdMember>& key_directory,
                                   const std::vector<std::string>& root_stewards);
DirResult<void> admit_org_membership(FederationDirectory& dir, const OrgMembership& membership,
                                     const std::vector<::orvim::verify::ThresholdMember>& key_directory,
                                     const std::vector<std::string>& root_stewards);
DirResult<void> admit_partner_record(FederationDirectory& dir, const SignedPartnerRecord& record,
                                     const std::vector<::orvim::verify::ThresholdMember>& steward_roster);

}  // namespace orvim::persist::federation
