// Who holds a moderation duty in a community.
//
// Authority roots of a community: its members' key ids, or only the members
// whose role is "founder" when its consensus protocol is "founder_only";
// none when the community does not exist or the id is empty. Only owner-bound roots
// hold duties. A root's duty-scoped reach: the keys it reaches over
// delegations carrying the duty (depth at most 5, attenuating, withdrawals
// honoured, expired delegations ignored); a community named in a delegation's
// envelope plays no part.
//
//   community_authority_roots  the roots, in roster order
//   owner_bound_authority_roots the roots that are owner-bound, in roster order
//   moderators_of              owner-bound roots and their reach; sorted
//   is_named_moderator         an owner-bound root, or reached by one
//   duty_holders_for_community the owner-bound roots; sorted
//   duty_holders_for_content   the subjects of the scores attestations bound
//                              to the digest (64 lower-case hex digits, else
//                              none) with the community's duty holders;
//                              sorted, no repeats
// Directory failures end each operation with that failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"

namespace orvim::persist::keys {

inline constexpr std::uint32_t kDutyReachDepth = 5;

federation::DirResult<std::vector<std::string>> community_authority_roots(federation::FederationDirectory& dir,
                                                                          std::string_view community_id);
federation::DirResult<std::vector<std::string>> owner_bound_authority_roots(federation::FederationDirectory& dir,
                                                                            std::string_view community_id);
federation::DirResult<std::vector<std::string>> moderators_of(federation::FederationDirectory& dir,
                                                              std::string_view community_id, std::string_view duty);
federation::DirResult<bool> is_named_moderator(federation::FederationDirectory& dir, std::string_view key_id,
                                               std::string_view community_id, std::string_view duty);
federation::DirResult<std::vector<std::string>> duty_holders_for_community(federation::FederationDirectory& dir,
                                                                           std::string_view community_id);
federation::DirResult<std::vector<std::string>> duty_holders_for_content(federation::FederationDirectory& dir,
                                                                         std::string_view content_sha256,
                                                                         std::string_view community_id);

}  // namespace orvim::persist::keys
