// The cohort operations of the federation directory, written once over the
// directory's storage operations so that every back end behaves alike:
// active rosters (a stored roster minus its effective revocations), the
// uniform family / community / self views, roster changes with their
// hard-case events, group versions and quorum-authorised supersedes.
//
// The directory interface's provided operations delegate here; nothing in
// this file touches storage directly.
//
// Rules:
//   1. A revocation is effective when its `effective_at` is at or before the
//      current time, read once per call.
//   2. Every consensus protocol of a family or community passes
//      `is_valid_consensus_protocol`; the quorum gate additionally needs the
//      prior group's own "quorum:M/N" with 2M > N (enforced by the accord
//      verifier).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::registry {

using federation::Cohort;
using federation::DirResult;
using federation::FederationDirectory;

// The wire word of a cohort and back; an unknown word is none.
std::string_view cohort_word(Cohort c);
std::optional<Cohort> parse_cohort(std::string_view word);

// The consensus-protocol vocabulary of families and communities.
bool is_valid_consensus_protocol(std::string_view text);

// The hard-case event of a roster removal (also written by the stores'
// revocation writes, which must produce the identical event id).
federation::HardCaseEvent format_membership_change_message(std::string_view kind, std::string_view group_key_id,
                                                           std::string_view removed_key_id, UtcTime effective_at);
// The hard-case event of a roster addition at `now`.
federation::HardCaseEvent format_membership_added_message(Cohort cohort, std::string_view group_key_id,
                                                          std::string_view member_key_id, UtcTime now);

// Active views.
DirResult<std::vector<federation::FamilyMember>> active_family_members(FederationDirectory& dir,
                                                                       std::string_view family_key_id);
DirResult<std::vector<federation::CommunityMember>> active_community_members(FederationDirectory& dir,
                                                                             std::string_view community_key_id);
DirResult<std::vector<federation::Family>> list_families_for_member_active(FederationDirectory& dir,
                                                                           std::string_view member_key_id);
DirResult<std::vector<federation::Community>> list_communities_for_member_active(FederationDirectory& dir,
                                                                                 std::string_view member_key_id);
DirResult<std::vector<federation::IdentityOccurrence>> list_identity_occurrences_for_active(
    FederationDirectory& dir, std::string_view identity_key_id);
// The content-encryption keys of a live occurrence: none once its
// valid_until has passed or an effective revocation has ended it.
DirResult<std::optional<federation::EncryptionPubkeys>> lookup_occurrence_encryption_pubkeys(
    FederationDirectory& dir, std::string_view occurrence_key_id);

// Uniform cohort operations.
DirResult<std::vector<federation::RosterMember>> active_members(FederationDirectory& dir, Cohort cohort,
                                                                std::string_view group_key_id);
DirResult<std::vector<federation::KeyRecord>> active_member_keys(FederationDirectory& dir, Cohort cohort,
                                                                 std::string_view group_key_id);
DirResult<std::optional<federation::GroupRef>> lookup_group(FederationDirectory& dir, Cohort cohort,
                                                            std::string_view group_key_id);
DirResult<std::vector<federation::GroupRef>> groups_of(FederationDirectory& dir, Cohort cohort,
                                                       std::string_view member_key_id);
DirResult<bool> add_member(FederationDirectory& dir, Cohort cohort, std::string_view group_key_id,
                           const federation::RosterMember& member);
DirResult<void> revoke_member(FederationDirectory& dir, Cohort cohort, std::string_view group_key_id,
                              std::string_view removed_key_id, const federation::RevokeSpec& spec);
DirResult<bool> swap_member(FederationDirectory& dir, Cohort cohort, std::string_view group_key_id,
                            std::string_view out_key_id, const federation::RosterMember& in_member,
                            const federation::RevokeSpec& spec);

// Versions and quorum.
DirResult<std::uint32_t> supersede_family(FederationDirectory& dir, const federation::Family& new_family,
                                          const std::optional<json::Value>& authorization);
DirResult<std::uint32_t> supersede_community(FederationDirectory& dir, const federation::Community& new_community,
                                             const std::optional<json::Value>& authorization);
DirResult<std::vector<federation::GroupVersion>> group_history(FederationDirectory& dir, Cohort cohort,
                                                               std::string_view group_key_id);
DirResult<std::optional<federation::GroupVersion>> group_at(FederationDirectory& dir, Cohort cohort,
                                                            std::string_view group_key_id, std::uint32_t version);
DirResult<json::Value> prior_group_document(FederationDirectory& dir, Cohort cohort, std::string_view group_key_id);
DirResult<void> verify_membership_quorum(FederationDirectory& dir, Cohort cohort, std::string_view group_key_id,
                                         const json::Value& change_envelope,
                                         const std::vector<::orvim::verify::ThresholdSignature>& signatures);
DirResult<json::Value> build_membership_change_envelope(FederationDirectory& dir, Cohort cohort,
                                                        std::string_view group_key_id,
                                                        const std::vector<std::string>& new_member_key_ids,
                                                        bool entrenched,
                                                        std::optional<std::string_view> consensus_protocol);
DirResult<std::uint32_t> supersede_family_with_quorum(FederationDirectory& dir, const federation::Family& new_family,
                                                      const json::Value& change_envelope,
                                                      const std::vector<::orvim::verify::ThresholdSignature>& signatures);
DirResult<std::uint32_t> supersede_community_with_quorum(
    FederationDirectory& dir, const federation::Community& new_community, const json::Value& change_envelope,
    const std::vector<::orvim::verify::ThresholdSignature>& signatures);

}  // namespace orvim::persist::registry
