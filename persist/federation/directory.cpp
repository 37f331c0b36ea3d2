// The provided operations of the directory interface, written once over the
// primitive operations, and the deny-list record's hashing.
#include "persist/federation/directory.hpp"

#include <set>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/records/common.hpp"
#include "persist/registry/cohort.hpp"

namespace orvim::persist::federation {

// Supplies directory operations that can be built from other directory calls, so that a back end
// need not repeat them. Some are composed here from the class's own reads and writes, such as
// batches, write-scope checks and consent state. Others hand the directory itself to a registry
// function, which can read back through it, and the rest answer with a not-implemented error that
// names the operation. A failed inner call ends the composed operation and its error is passed up,
// so a failed read does not pass for an empty answer. The deny-list record's JSON form and row
// hash close the code.
DirResult<std::vector<std::string>> FederationDirectory::upsert_local_attestation_many(
    const std::vector<LocalAttestationInput>& inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto id = upsert_local_attestation(in);
    // Stops at the first failure. With three inputs and a failure on the second, the first has
    // already been upserted, the third is not tried, and the caller gets the error without the
    // first id.
    if (!id) return unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Works like the upsert batch, but through insert_local_attestation. On success the ids stand in
// input order, so the id at an index belongs to the input at that index; an empty input gives an
// empty list.
DirResult<std::vector<std::string>> FederationDirectory::insert_local_attestation_many(
    const std::vector<LocalAttestationInput>& inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto id = insert_local_attestation(in);
    if (!id) return unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

DirResult<std::optional<std::string>> FederationDirectory::identity_key_for_occurrence(
    std::string_view occurrence_key_id) {
  auto occurrence = lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return unexpected(occurrence.error());
  // An unknown occurrence is a good result holding none, not an error. The write-scope check
  // relies on this difference: it goes on with the writer's own key on none, but stops on an
  // error.
  if (!*occurrence) return std::optional<std::string>();
  return std::optional<std::string>((*occurrence)->identity_key_id);
}

// The inbound delegation edges of the key, as stored: expired and withdrawn
// ones included (readers that need live edges judge them themselves).
DirResult<std::vector<Attestation>> FederationDirectory::delegations_to(std::string_view key_id) {
  auto incoming = list_attestations_for(key_id);
  if (!incoming) return unexpected(incoming.error());
  std::vector<Attestation> out;
  // A listing that names one delegation twice yields it once, the first copy.
  std::set<std::string> seen;
  // The loop takes the rows by mutable reference because matching ones are moved out of the
  // listing, which is local to this call and not used afterwards.
  for (auto& a : *incoming) {
    if (a.attestation_type != "delegates_to") continue;
    // The id is copied into the set before the row is moved away. Rows of other types were skipped
    // earlier, so they do not take up an id here.
    if (!seen.insert(a.attestation_id).second) continue;
    out.push_back(std::move(a));
  }
  return out;
}

DirResult<void> FederationDirectory::enforce_write_cohort_scope(std::string_view writer_key_id,
                                                                std::string_view write_path,
                                                                std::string_view cohort_scope,
                                                                std::optional<std::string_view> target) {
  WriteScopeContext ctx;
  ctx.writer_key_id = std::string(writer_key_id);
  // The writer stands as its own identity until a lookup says otherwise, so a key that is not an
  // occurrence of some identity is judged by its own memberships.
  ctx.identity_key_id = ctx.writer_key_id;
  // The two cohort words are judged on the writer's identity and its
  // memberships, read whether or not a target is named (a failed read is
  // the caller's answer, not a scope refusal). The broad words read nothing.
  // A member removed by an effective revocation no longer writes for that
  // group: its memberships are the active ones.
  if (cohort_scope == "family" || cohort_scope == "community") {
    auto identity = identity_key_for_occurrence(writer_key_id);
    if (!identity) return unexpected(identity.error());
    if (*identity) ctx.identity_key_id = **identity;
    auto families = list_families_for_member_active(ctx.identity_key_id);
    if (!families) return unexpected(families.error());
    for (const auto& f : *families) ctx.family_key_ids.insert(f.family_key_id);
    auto communities = list_communities_for_member_active(ctx.identity_key_id);
    if (!communities) return unexpected(communities.error());
    for (const auto& c : *communities) ctx.community_key_ids.insert(c.community_key_id);
  }
  // For scopes other than "family" and "community" both membership sets are still empty here, so
  // those words are judged without membership data.
  auto ok = check_write_cohort_scope(ctx, cohort_scope, target);
  if (ok) return {};
  // The fields are built only when warnings are enabled. The refusal is returned either way, so
  // the log level does not change the outcome.
  if (log::enabled(log::Level::Warn)) {
    std::vector<log::Field> fields{log::field("metric", "persist_refused_write_scope_total"),
                                   log::field("write_path", write_path), log::field("scope", cohort_scope),
                                   log::field("reason", ok.error().code())};
    if (target) fields.push_back(log::field("target", *target));
    log::emit(log::Level::Warn, "orvim_persist::federation", "orvim-persist: write-path cohort_scope refused (AV-45)",
              std::span<const log::Field>(fields));
  }
  // The error is moved into the result here, so the log entry above has to read its code first.
  return unexpected(FederationError::write_scope_refused(std::move(ok.error())));
}

// Takes the attestations about the subject, keeps the grantor's unexpired ones with a
// consent-state dimension, and reads the state from the one asserted last. None means that no such
// attestation was found or that the chosen one carries an unknown state word.
DirResult<std::optional<ConsentState>> FederationDirectory::consent_state_at(std::string_view subject_key_id,
                                                                             std::string_view grantor_key_id,
                                                                             UtcTime at) {
  auto list = list_attestations_for(subject_key_id);
  if (!list) return unexpected(list.error());
  // Points into the listing above, which must stay alive and unchanged until the winner has been
  // used. The dimension text is kept separately because it is extracted from the envelope anew for
  // each row.
  const Attestation* winner = nullptr;
  std::string winner_dim;
  for (const auto& a : *list) {
    if (a.attesting_key_id != grantor_key_id) continue;
    auto dim = dimension_of(a.attestation_envelope);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: a
    // dimension that contains the text further in is skipped.
    if (!dim || dim->rfind("consent:state:", 0) != 0) continue;
    // An attestation that expires exactly at the asked time no longer counts. It drops out
    // entirely, so an older one that is still unexpired can decide instead.
    if (a.expires_at && !(*a.expires_at > at)) continue;
    // On equal times the later row in the listing wins. With assertion times 10, 20 and 20, the
    // third row is chosen, so the listing order matters for ties.
    if (!winner || !(a.asserted_at < winner->asserted_at)) {
      winner = &a;
      winner_dim = *dim;
    }
  }
  if (!winner) return std::optional<ConsentState>();
  // The state words are matched as prefixes too, so text after the word, as in
  // "consent:state:granted:x", does not change the state.
  if (winner_dim.rfind("consent:state:granted", 0) == 0) return std::optional(ConsentState::Granted);
  if (winner_dim.rfind("consent:state:revoked", 0) == 0) return std::optional(ConsentState::Revoked);
  if (winner_dim.rfind("consent:state:expired", 0) == 0) return std::optional(ConsentState::Expired);
  // An unknown state word in the winner gives none and does not fall back to an older row: a grant
  // at time 10 followed by an unknown word at 20 yields none, not Granted.
  return std::optional<ConsentState>();
}

// Operations whose storage or provided body is not built yet.

DirResult<void> FederationDirectory::put_identity_occurrence(const IdentityOccurrence&) {
  return unexpected(FederationError::not_implemented("put_identity_occurrence"));
}

// The answer is an error rather than an empty list, because an empty list would tell the caller
// that the identity has no occurrences. The other listings without a body follow the same rule.
DirResult<std::vector<IdentityOccurrence>> FederationDirectory::list_identity_occurrences_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_identity_occurrences_for"));
}

// identity_key_for_occurrence passes this error on. With this body in place, a write scoped to
// "family" or "community" ends here, while the broad scopes do not ask and are still judged.
DirResult<std::optional<IdentityOccurrence>> FederationDirectory::lookup_identity_for_occurrence(std::string_view) {
  return unexpected(FederationError::not_implemented("lookup_identity_for_occurrence"));
}

// Passes the directory itself to the registry function, as the other forwarders do. A registry
// function must not call the very method that forwards to it, or the two would call each other
// without end.
DirResult<std::optional<EncryptionPubkeys>> FederationDirectory::lookup_occurrence_encryption_pubkeys(std::string_view a0) {
  return registry::lookup_occurrence_encryption_pubkeys(*this, a0);
}

DirResult<void> FederationDirectory::put_family(const Family&) {
  return unexpected(FederationError::not_implemented("put_family"));
}

DirResult<bool> FederationDirectory::add_family_member(std::string_view, const FamilyMember&) {
  return unexpected(FederationError::not_implemented("add_family_member"));
}

// The failure sits in the outer result. An empty optional inside a good result would mean an
// unknown family, which is a different answer for the caller.
DirResult<std::optional<Family>> FederationDirectory::lookup_family(std::string_view) {
  return unexpected(FederationError::not_implemented("lookup_family"));
}

DirResult<std::vector<Family>> FederationDirectory::list_families_for_member(std::string_view) {
  return unexpected(FederationError::not_implemented("list_families_for_member"));
}

DirResult<void> FederationDirectory::put_community(const Community&) {
  return unexpected(FederationError::not_implemented("put_community"));
}

// Moderation admission reads the community named in the envelope through this call, so with this
// body an envelope that names a community is refused with this error. One that names none does not
// get here.
DirResult<std::optional<Community>> FederationDirectory::lookup_community(std::string_view) {
  return unexpected(FederationError::not_implemented("lookup_community"));
}

DirResult<std::vector<Community>> FederationDirectory::list_communities_for_member(std::string_view) {
  return unexpected(FederationError::not_implemented("list_communities_for_member"));
}

DirResult<void> FederationDirectory::put_identity_occurrence_revocation(const IdentityOccurrenceRevocation&) {
  return unexpected(FederationError::not_implemented("put_identity_occurrence_revocation"));
}

DirResult<void> FederationDirectory::put_family_membership_revocation(const FamilyMembershipRevocation&) {
  return unexpected(FederationError::not_implemented("put_family_membership_revocation"));
}

DirResult<void> FederationDirectory::put_community_membership_revocation(const CommunityMembershipRevocation&) {
  return unexpected(FederationError::not_implemented("put_community_membership_revocation"));
}

// Joins two reads into one answer: the key record, then its revocations. An unknown key gives an
// empty key pointer and an empty list in a good result, so callers must test the pointer before
// using it.
DirResult<FederationDirectory::KeyAndRevocations> FederationDirectory::lookup_key_and_revocations(
    std::string_view key_id) {
  auto key = lookup_public_key(key_id);
  if (!key) return unexpected(key.error());
  KeyAndRevocations out;
  if (!*key) return out;
  // The record is moved into shared, read-only storage, which leaves the local copy emptied. The
  // revocations are therefore looked up by the caller's key id, not by the moved record.
  out.key = std::make_shared<const KeyRecord>(std::move(**key));
  auto revs = revocations_for(key_id);
  // A failed revocation read fails the whole call. Returning the key with an empty list instead
  // would make a revoked key look unrevoked.
  if (!revs) return unexpected(revs.error());
  out.revocations = std::move(*revs);
  return out;
}

DirResult<std::optional<Revocation>> FederationDirectory::get_revocation(std::string_view) {
  return unexpected(FederationError::not_implemented("get_revocation"));
}

DirResult<std::vector<IdentityOccurrenceRevocation>> FederationDirectory::list_identity_occurrence_revocations_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_identity_occurrence_revocations_for"));
}

DirResult<std::vector<FamilyMembershipRevocation>> FederationDirectory::list_family_membership_revocations_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_family_membership_revocations_for"));
}

DirResult<std::vector<CommunityMembershipRevocation>> FederationDirectory::list_community_membership_revocations_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_community_membership_revocations_for"));
}

DirResult<void> FederationDirectory::put_location_proof(const LocationProof&) {
  return unexpected(FederationError::not_implemented("put_location_proof"));
}

// Community admission calls this for each member of a geographic community, so with this body such
// a community with at least one member cannot be admitted. Communities without a constraint cell
// do not reach it.
DirResult<std::vector<LocationProof>> FederationDirectory::list_location_proofs_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_location_proofs_for"));
}

DirResult<std::vector<Community>> FederationDirectory::communities_containing(std::string_view) {
  return unexpected(FederationError::not_implemented("communities_containing"));
}

DirResult<void> FederationDirectory::put_organization(const SignedOrganization&, const std::vector<::orvim::verify::ThresholdMember>&, const std::vector<std::string>&) {
  return unexpected(FederationError::not_implemented("put_organization"));
}

DirResult<void> FederationDirectory::put_org_membership(const SignedOrgMembership&, const std::vector<::orvim::verify::ThresholdMember>&, const std::vector<std::string>&) {
  return unexpected(FederationError::not_implemented("put_org_membership"));
}

DirResult<void> FederationDirectory::put_partner_record(const SignedPartnerRecord&, const std::vector<::orvim::verify::ThresholdMember>&) {
  return unexpected(FederationError::not_implemented("put_partner_record"));
}

DirResult<std::vector<Organization>> FederationDirectory::list_organizations_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_organizations_for"));
}

DirResult<std::vector<OrgMembership>> FederationDirectory::list_org_memberships_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_org_memberships_for"));
}

DirResult<std::vector<PartnerRecord>> FederationDirectory::list_partner_records_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_partner_records_for"));
}

DirResult<std::vector<Organization>> FederationDirectory::list_organizations_since(std::optional<UtcTime>, std::uint32_t) {
  return unexpected(FederationError::not_implemented("list_organizations_since"));
}

DirResult<std::vector<OrgMembership>> FederationDirectory::list_org_memberships_since(std::optional<UtcTime>, std::uint32_t) {
  return unexpected(FederationError::not_implemented("list_org_memberships_since"));
}

DirResult<std::vector<PartnerRecord>> FederationDirectory::list_partner_records_since(std::optional<UtcTime>, std::uint32_t) {
  return unexpected(FederationError::not_implemented("list_partner_records_since"));
}

DirResult<std::vector<SignedPartnerRecord>> FederationDirectory::list_signed_partner_records_since(std::optional<UtcTime>, std::uint32_t) {
  return unexpected(FederationError::not_implemented("list_signed_partner_records_since"));
}

// The result, an error included, is the registry function's own. Nothing is filtered in this body,
// so a change to what counts as active belongs there.
DirResult<std::vector<IdentityOccurrence>> FederationDirectory::list_identity_occurrences_for_active(std::string_view a0) {
  return registry::list_identity_occurrences_for_active(*this, a0);
}

// The write-scope check builds its set of family ids from this list. A family wrongly kept in it
// would let a removed member go on writing for that family.
DirResult<std::vector<Family>> FederationDirectory::list_families_for_member_active(std::string_view a0) {
  return registry::list_families_for_member_active(*this, a0);
}

// The counterpart for communities in the write-scope check. It is read after the families, so an
// error here also ends the check, even for a write scoped to "family".
DirResult<std::vector<Community>> FederationDirectory::list_communities_for_member_active(std::string_view a0) {
  return registry::list_communities_for_member_active(*this, a0);
}

DirResult<std::vector<FamilyMember>> FederationDirectory::active_family_members(std::string_view a0) {
  return registry::active_family_members(*this, a0);
}

DirResult<std::vector<CommunityMember>> FederationDirectory::active_community_members(std::string_view a0) {
  return registry::active_community_members(*this, a0);
}

DirResult<bool> FederationDirectory::add_community_member(std::string_view, const CommunityMember&) {
  return unexpected(FederationError::not_implemented("add_community_member"));
}

// The cohort is passed through unexamined, so this one entry point serves each kind of group and
// the registry function tells them apart.
DirResult<std::vector<RosterMember>> FederationDirectory::active_members(Cohort a0, std::string_view a1) {
  return registry::active_members(*this, a0, a1);
}

DirResult<std::vector<KeyRecord>> FederationDirectory::active_member_keys(Cohort a0, std::string_view a1) {
  return registry::active_member_keys(*this, a0, a1);
}

DirResult<std::optional<GroupRef>> FederationDirectory::lookup_group(Cohort a0, std::string_view a1) {
  return registry::lookup_group(*this, a0, a1);
}

DirResult<std::vector<GroupRef>> FederationDirectory::groups_of(Cohort a0, std::string_view a1) {
  return registry::groups_of(*this, a0, a1);
}

DirResult<bool> FederationDirectory::add_member(Cohort a0, std::string_view a1, const RosterMember& a2) {
  return registry::add_member(*this, a0, a1, a2);
}

// The two text arguments have the same type, so exchanging them would still compile. Their order
// has to match the registry function's.
DirResult<void> FederationDirectory::revoke_member(Cohort a0, std::string_view a1, std::string_view a2, const RevokeSpec& a3) {
  return registry::revoke_member(*this, a0, a1, a2, a3);
}

// Two text arguments of the same type stand side by side here as well, followed by the new member
// and the revocation details; each is handed on in the order received.
DirResult<bool> FederationDirectory::swap_member(Cohort a0, std::string_view a1, std::string_view a2, const RosterMember& a3, const RevokeSpec& a4) {
  return registry::swap_member(*this, a0, a1, a2, a3, a4);
}

DirResult<std::uint32_t> FederationDirectory::put_group_version(Cohort, const json::Value&, const std::optional<json::Value>&) {
  return unexpected(FederationError::not_implemented("put_group_version"));
}

DirResult<std::vector<GroupVersion>> FederationDirectory::list_group_versions(Cohort, std::string_view) {
  return unexpected(FederationError::not_implemented("list_group_versions"));
}

// The optional document is passed on as it came, none included, so the registry function can tell
// a missing document from a JSON null.
DirResult<std::uint32_t> FederationDirectory::supersede_family(const Family& a0, const std::optional<json::Value>& a1) {
  return registry::supersede_family(*this, a0, a1);
}

DirResult<std::uint32_t> FederationDirectory::supersede_community(const Community& a0, const std::optional<json::Value>& a1) {
  return registry::supersede_community(*this, a0, a1);
}

DirResult<std::vector<GroupVersion>> FederationDirectory::group_history(Cohort a0, std::string_view a1) {
  return registry::group_history(*this, a0, a1);
}

DirResult<std::optional<GroupVersion>> FederationDirectory::group_at(Cohort a0, std::string_view a1, std::uint32_t a2) {
  return registry::group_at(*this, a0, a1, a2);
}

// Nothing is verified in this body: group, envelope and signatures go on unchanged, and an empty
// signature list is for the registry function to judge. A good result carries no value, so success
// is simply the absence of an error.
DirResult<void> FederationDirectory::verify_membership_quorum(Cohort a0, std::string_view a1, const json::Value& a2, const std::vector<::orvim::verify::ThresholdSignature>& a3) {
  return registry::verify_membership_quorum(*this, a0, a1, a2, a3);
}

DirResult<json::Value> FederationDirectory::prior_group_document(Cohort a0, std::string_view a1) {
  return registry::prior_group_document(*this, a0, a1);
}

// The flag and the optional text trade no places with the member list: the types differ, so a
// mix-up among these would not compile, unlike one between two text arguments.
DirResult<json::Value> FederationDirectory::build_membership_change_envelope(Cohort a0, std::string_view a1, const std::vector<std::string>& a2, bool a3, std::optional<std::string_view> a4) {
  return registry::build_membership_change_envelope(*this, a0, a1, a2, a3, a4);
}

// Unlike supersede_family, this takes the envelope as a required value together with its
// signatures. The two calls are separate paths into the registry, and neither goes through the
// other in this code.
DirResult<std::uint32_t> FederationDirectory::supersede_family_with_quorum(const Family& a0, const json::Value& a1, const std::vector<::orvim::verify::ThresholdSignature>& a2) {
  return registry::supersede_family_with_quorum(*this, a0, a1, a2);
}

DirResult<std::uint32_t> FederationDirectory::supersede_community_with_quorum(const Community& a0, const json::Value& a1, const std::vector<::orvim::verify::ThresholdSignature>& a2) {
  return registry::supersede_community_with_quorum(*this, a0, a1, a2);
}

DirResult<void> FederationDirectory::grant_trust(const TrustGrant&) {
  return unexpected(FederationError::not_implemented("grant_trust"));
}

DirResult<void> FederationDirectory::revoke_trust(std::string_view, std::string_view) {
  return unexpected(FederationError::not_implemented("revoke_trust"));
}

// An error here must not be read as an untrusted key: that answer would be a good result, and this
// one says nothing about the key.
DirResult<std::optional<TrustRow>> FederationDirectory::lookup_trust(std::string_view) {
  return unexpected(FederationError::not_implemented("lookup_trust"));
}

DirResult<std::vector<TrustRow>> FederationDirectory::list_trusted_keys(const TrustFilter&) {
  return unexpected(FederationError::not_implemented("list_trusted_keys"));
}

DirResult<void> FederationDirectory::put_goal(const Goal&) {
  return unexpected(FederationError::not_implemented("put_goal"));
}

DirResult<std::optional<Goal>> FederationDirectory::get_goal(const Uuid&) {
  return unexpected(FederationError::not_implemented("get_goal"));
}

DirResult<std::vector<Goal>> FederationDirectory::list_goals(const GoalsFilter&) {
  return unexpected(FederationError::not_implemented("list_goals"));
}

DirResult<void> FederationDirectory::retire_goal(const Uuid&, UtcTime) {
  return unexpected(FederationError::not_implemented("retire_goal"));
}

DirResult<void> FederationDirectory::add_peer_record(std::string_view, std::string_view, std::string_view, std::optional<std::string_view>) {
  return unexpected(FederationError::not_implemented("add_peer_record"));
}

DirResult<void> FederationDirectory::remove_peer_record(std::string_view, bool) {
  return unexpected(FederationError::not_implemented("remove_peer_record"));
}

DirResult<void> FederationDirectory::update_peer_alias(std::string_view, std::optional<std::string_view>) {
  return unexpected(FederationError::not_implemented("update_peer_alias"));
}

DirResult<void> FederationDirectory::update_peer_trust(std::string_view, TrustClass) {
  return unexpected(FederationError::not_implemented("update_peer_trust"));
}

DirResult<void> FederationDirectory::update_peer_notes(std::string_view, std::optional<std::string_view>) {
  return unexpected(FederationError::not_implemented("update_peer_notes"));
}

DirResult<void> FederationDirectory::update_peer_policy(std::string_view, const json::Value&) {
  return unexpected(FederationError::not_implemented("update_peer_policy"));
}

DirResult<std::optional<PeerMetadataRow>> FederationDirectory::peer_metadata_for(std::string_view) {
  return unexpected(FederationError::not_implemented("peer_metadata_for"));
}

// The outer result fails, so a caller that tests only for an empty optional would misread it. The
// error has to be checked before the lease is looked at.
DirResult<std::optional<SharedInstanceLease>> FederationDirectory::try_acquire_shared_instance(std::string_view, std::int32_t, std::string_view, std::optional<DirDuration>) {
  return unexpected(FederationError::not_implemented("try_acquire_shared_instance"));
}

DirResult<std::optional<SharedInstanceLease>> FederationDirectory::heartbeat_shared_instance(const SharedInstanceLease&) {
  return unexpected(FederationError::not_implemented("heartbeat_shared_instance"));
}

DirResult<std::optional<SharedInstanceLease>> FederationDirectory::lookup_shared_instance_lease(std::string_view) {
  return unexpected(FederationError::not_implemented("lookup_shared_instance_lease"));
}

DirResult<void> FederationDirectory::release_shared_instance_lease(const SharedInstanceLease&) {
  return unexpected(FederationError::not_implemented("release_shared_instance_lease"));
}

DirResult<void> FederationDirectory::put_transport_destination(const TransportDestination&) {
  return unexpected(FederationError::not_implemented("put_transport_destination"));
}

DirResult<std::vector<TransportDestination>> FederationDirectory::list_transport_destinations_for(std::string_view) {
  return unexpected(FederationError::not_implemented("list_transport_destinations_for"));
}

DirResult<bool> FederationDirectory::remove_transport_destination(std::string_view, std::string_view, std::string_view) {
  return unexpected(FederationError::not_implemented("remove_transport_destination"));
}

DirResult<std::vector<FountainHeldMeta>> FederationDirectory::list_held_fountain_content(std::string_view) {
  return unexpected(FederationError::not_implemented("list_held_fountain_content"));
}

// The count is withheld and an error returned, since a zero would read as a completed eviction
// that found nothing to remove.
DirResult<std::uint64_t> FederationDirectory::evict_fountain_content_to_tier(std::string_view, std::string_view, FountainTier) {
  return unexpected(FederationError::not_implemented("evict_fountain_content_to_tier"));
}

DirResult<std::uint64_t> FederationDirectory::evict_fountain_content_hard_delete(std::string_view, std::string_view) {
  return unexpected(FederationError::not_implemented("evict_fountain_content_hard_delete"));
}

// Writes the full record, including the hit counter and the stored row hash, which the hash
// computation below leaves out. The stored hash is written as it stands and is not recomputed
// here.
json::Value BlackholeRecord::to_json_value() const {
  ObjectWriter w;
  // The hash is raw bytes, which JSON cannot hold directly, so it is written as base64 text. The
  // row hash uses the same encoding, and changing it there would change the hash of each record.
  w.put("identity_hash", base64_encode(identity_hash));
  w.put("until", until);
  w.put("reason", reason);
  w.put("added_at", added_at);
  w.put("hits", hits);
  w.put("persist_row_hash", persist_row_hash);
  return w.take();
}

// Hashes just the identity hash, the end time, the reason and the time of adding. The hit counter
// is left out, so a count going from 3 to 4 keeps the same row hash, and the stored hash is left
// out because it cannot cover itself. A new field that should be protected by the hash must be
// added here as well as to the JSON form.
std::string BlackholeRecord::compute_persist_row_hash() const {
  ObjectWriter w;
  w.put("identity_hash", base64_encode(identity_hash));
  w.put("until", until);
  w.put("reason", reason);
  w.put("added_at", added_at);
  return row_hash_of(w.take());
}

}  // namespace orvim::persist::federation
