// The federation directory on Postgres.
//
// Every operation runs on the calling thread: it checks its arguments, checks
// a session out of the back end's pool (pg_acquire_client: 4 attempts, then
// `Backend` "backend: pool get (after 4 attempts): {}"), runs fixed
// statements with bound parameters on tables of the schema `rododazaz`, and
// decodes rows with rows.hpp. Statement failures are `Backend` "{context}:
// {client text}"; a foreign-key violation is recognised by its SQLSTATE
// (23503), never by the server's wording. An operation that runs another one
// while it holds a session (admission reading the signer's key) gets the
// same session back from the pool, so a call never waits on itself.
//
// Writes keep the SQLite directory's rules: a registration is verified
// against its signer before anything is stored (the key itself for a
// self-registration, else the registered key it names, which must be usable
// at the time of the write), the row hash is recomputed from the record, and
// a second write of the same key id is idempotent for the same content and a
// `Conflict` otherwise (the primary key decides, not a read before the
// insert). Times are stored with microsecond precision: a record's times are
// truncated to the microsecond before its row hash is computed, so the hash
// always describes the stored row.
//
// Every operation of the interface has its body on this back end: keys
// (here), revocations (directory_revocations.cpp), attestations
// (directory_attestations.cpp, signed admission and promotion in
// directory_admission.cpp), occurrences, trust grants, hard cases, witnesses
// and the deny list (directory_registry.cpp), groups and their versions
// (directory_groups.cpp), location proofs and goals (directory_goals.cpp),
// organisations and partner records (directory_orgs.cpp), peers, leases and
// transport destinations, and fountain holdings (directory_fountain.cpp).
// Admission rules that both back ends apply live once in persist/federation
// (attestation, community and registry admission).
#pragma once

#include <memory>

#include "persist/federation/directory.hpp"
#include "persist/federation/read_scope.hpp"
#include "persist/federation/records/listing.hpp"
#include "persist/store/postgres/backend.hpp"

namespace orvim::persist::store::postgres {

class PostgresDirectory final : public federation::FederationDirectory, public federation::BlackholeRules {
 public:
  static std::shared_ptr<PostgresDirectory> create(std::shared_ptr<PostgresBackend> backend);
  explicit PostgresDirectory(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  const std::shared_ptr<PostgresBackend>& backend() const { return backend_; }

  template <class T>
  using DirResult = federation::DirResult<T>;
  using KeyRecord = federation::KeyRecord;
  using Attestation = federation::Attestation;
  using Revocation = federation::Revocation;

  // Keys.
  DirResult<void> put_public_key(const federation::SignedKeyRecord& record) override;
  DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) override;
  DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) override;
  DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) override;
  DirResult<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64,
                                           std::string_view scrub_signature_pqc) override;
  DirResult<std::vector<federation::HybridPendingRow>> list_hybrid_pending_keys(std::int64_t limit) override;

  // Revocations.
  DirResult<void> put_revocation(const federation::SignedRevocation& revocation) override;
  DirResult<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) override;
  DirResult<std::optional<Revocation>> get_revocation(std::string_view revocation_id) override;
  DirResult<void> attach_revocation_pqc_signature(std::string_view revocation_id,
                                                  std::string_view scrub_signature_pqc) override;
  DirResult<std::vector<federation::HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t limit) override;

  // Attestations.
  DirResult<void> put_attestation(const Attestation& attestation) override;
  DirResult<std::string> upsert_local_attestation(const federation::LocalAttestationInput& input) override;
  DirResult<std::string> insert_local_attestation(const federation::LocalAttestationInput& input) override;
  DirResult<std::vector<Attestation>> list_attestations_for(std::string_view attested_key_id) override;
  DirResult<std::vector<Attestation>> list_attestations_by(std::string_view attesting_key_id) override;
  DirResult<std::vector<Attestation>> attestations_binding_content(std::string_view content_ref) override;
  DirResult<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                   std::string_view scrub_signature_pqc) override;
  DirResult<std::optional<Attestation>> get_attestation(std::string_view attestation_id) override;
  DirResult<bool> promote_attestation(std::string_view attestation_id, std::string_view original_content_hash,
                                      std::string_view scrub_signature_classical, std::string_view scrub_key_id,
                                      std::optional<std::string_view> scrub_signature_pqc,
                                      UtcTime scrub_timestamp) override;
  DirResult<std::vector<federation::HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t limit) override;
  DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<UtcTime> since) override;

  // Hard cases and wholeness witnesses.
  DirResult<void> record_hard_case(const federation::HardCaseEvent& event) override;
  DirResult<std::vector<federation::HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,
                                                                          std::optional<UtcTime> since) override;
  DirResult<void> put_wholeness_witness(const federation::WholenessWitnessInput& witness) override;
  DirResult<std::vector<federation::StoredWholenessWitness>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) override;
  DirResult<std::optional<std::int64_t>> last_witness_epoch_for_peer(std::string_view peer_id) override;

  // Identity occurrences and their revocations.
  DirResult<void> put_identity_occurrence(const federation::IdentityOccurrence& occurrence) override;
  DirResult<void> put_identity_occurrence_revocation(const federation::IdentityOccurrenceRevocation& revocation) override;
  DirResult<std::vector<federation::IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) override;
  DirResult<std::vector<federation::IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) override;
  DirResult<std::optional<federation::IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) override;

  // Peer records (directory_peers.cpp).
  DirResult<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                  std::string_view identity_type,
                                  std::optional<std::string_view> transport_identity) override;
  DirResult<void> remove_peer_record(std::string_view key_id, bool hard) override;
  DirResult<void> update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias) override;
  DirResult<void> update_peer_trust(std::string_view key_id, federation::TrustClass trust) override;
  DirResult<void> update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes) override;
  DirResult<void> update_peer_policy(std::string_view key_id, const json::Value& policy) override;
  DirResult<std::optional<federation::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) override;

  // Shared-instance leases and transport destinations (directory_leases.cpp).
  DirResult<std::optional<federation::SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
      std::optional<federation::DirDuration> stale_after) override;
  DirResult<std::optional<federation::SharedInstanceLease>> heartbeat_shared_instance(
      const federation::SharedInstanceLease& lease) override;
  DirResult<std::optional<federation::SharedInstanceLease>> lookup_shared_instance_lease(
      std::string_view instance_name) override;
  DirResult<void> release_shared_instance_lease(const federation::SharedInstanceLease& lease) override;
  DirResult<void> put_transport_destination(const federation::TransportDestination& destination) override;
  DirResult<std::vector<federation::TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) override;
  DirResult<bool> remove_transport_destination(std::string_view occurrence_key_id, std::string_view transport_kind,
                                               std::string_view destination) override;

  // Trust grants (in the trust columns of the trusted key's row).
  DirResult<void> grant_trust(const federation::TrustGrant& grant) override;
  DirResult<void> revoke_trust(std::string_view key, std::string_view revoked_by) override;
  DirResult<std::optional<federation::TrustRow>> lookup_trust(std::string_view key) override;
  DirResult<std::vector<federation::TrustRow>> list_trusted_keys(const federation::TrustFilter& filter) override;

  // Families, communities, their membership revocations and group versions
  // (directory_groups.cpp).
  DirResult<void> put_family(const federation::Family& family) override;
  DirResult<bool> add_family_member(std::string_view family_key_id, const federation::FamilyMember& member) override;
  DirResult<std::optional<federation::Family>> lookup_family(std::string_view family_key_id) override;
  DirResult<std::vector<federation::Family>> list_families_for_member(std::string_view member_key_id) override;
  DirResult<void> put_community(const federation::Community& community) override;
  DirResult<std::optional<federation::Community>> lookup_community(std::string_view community_key_id) override;
  DirResult<std::vector<federation::Community>> list_communities_for_member(std::string_view member_key_id) override;
  DirResult<bool> add_community_member(std::string_view community_key_id,
                                       const federation::CommunityMember& member) override;
  DirResult<std::vector<federation::Community>> communities_containing(std::string_view cell_id) override;
  DirResult<void> put_family_membership_revocation(const federation::FamilyMembershipRevocation& revocation) override;
  DirResult<void> put_community_membership_revocation(
      const federation::CommunityMembershipRevocation& revocation) override;
  DirResult<std::vector<federation::FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) override;
  DirResult<std::vector<federation::CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id) override;
  DirResult<std::uint32_t> put_group_version(federation::Cohort cohort, const json::Value& snapshot,
                                             const std::optional<json::Value>& authorization) override;
  DirResult<std::vector<federation::GroupVersion>> list_group_versions(federation::Cohort cohort,
                                                                       std::string_view group_key_id) override;

  // Location proofs and goals (directory_goals.cpp).
  DirResult<void> put_location_proof(const federation::LocationProof& proof) override;
  DirResult<std::vector<federation::LocationProof>> list_location_proofs_for(std::string_view subject_key_id) override;
  DirResult<void> put_goal(const federation::Goal& goal) override;
  DirResult<std::optional<federation::Goal>> get_goal(const federation::Uuid& goal_id) override;
  DirResult<std::vector<federation::Goal>> list_goals(const federation::GoalsFilter& filter) override;
  DirResult<void> retire_goal(const federation::Uuid& goal_id, UtcTime retired_at) override;

  // Organisations, memberships and partner records (directory_orgs.cpp).
  DirResult<void> put_organization(const federation::SignedOrganization& signed_org,
                                   const std::vector<::orvim::verify::ThresholdMember>& key_directory,
                                   const std::vector<std::string>& root_stewards) override;
  DirResult<void> put_org_membership(const federation::SignedOrgMembership& signed_membership,
                                     const std::vector<::orvim::verify::ThresholdMember>& key_directory,
                                     const std::vector<std::string>& root_stewards) override;
  DirResult<void> put_partner_record(const federation::SignedPartnerRecord& signed_record,
                                     const std::vector<::orvim::verify::ThresholdMember>& steward_roster) override;
  DirResult<std::vector<federation::Organization>> list_organizations_for(std::string_view org_id) override;
  DirResult<std::vector<federation::OrgMembership>> list_org_memberships_for(std::string_view org_id) override;
  DirResult<std::vector<federation::PartnerRecord>> list_partner_records_for(std::string_view license_id) override;
  DirResult<std::vector<federation::Organization>> list_organizations_since(std::optional<UtcTime> since,
                                                                            std::uint32_t limit) override;
  DirResult<std::vector<federation::OrgMembership>> list_org_memberships_since(std::optional<UtcTime> since,
                                                                               std::uint32_t limit) override;
  DirResult<std::vector<federation::PartnerRecord>> list_partner_records_since(std::optional<UtcTime> since,
                                                                               std::uint32_t limit) override;
  DirResult<std::vector<federation::SignedPartnerRecord>> list_signed_partner_records_since(
      std::optional<UtcTime> since, std::uint32_t limit) override;

  // Fountain content held by publishers (directory_fountain.cpp).
  DirResult<std::vector<federation::FountainHeldMeta>> list_held_fountain_content(
      std::string_view publisher_key_id) override;
  DirResult<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id, std::string_view corpus_kind,
                                                          federation::FountainTier tier) override;
  DirResult<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                              std::string_view corpus_kind) override;

  // Paged listings (directory_listings.cpp), as on the SQLite directory:
  // newest first, keyset cursors, 1 to 10000 rows, the caller's read scope
  // applied; the result is the page's JSON text.
  // `listing` names the page in failure texts (the per-subject page is
  // "list_attestations_for").
  Result<std::string, federation::ReadError> list_attestations_page(
      const federation::AttestationFilter& filter, const std::optional<federation::AttestationCursor>& cursor,
      std::int64_t limit, const federation::CallerScope& scope, std::string_view listing = "list_attestations");
  Result<std::string, federation::ReadError> list_revocations_page(
      const federation::RevocationFilter& filter, const std::optional<federation::RevocationCursor>& cursor,
      std::int64_t limit, const federation::CallerScope& scope);
  Result<std::string, federation::ReadError> list_federation_keys_page(
      const federation::FederationKeyFilter& filter, const std::optional<federation::FederationKeyCursor>& cursor,
      std::int64_t limit, const federation::CallerScope& scope);

  // Agent trace-signing keys (directory_accord_keys.cpp): insert-only; the
  // outcome is "registered", "already_registered" (same key text) or
  // "rotation_collision" (another key text; `existing_fingerprint` = hex
  // SHA-256 of the stored text).
  struct AccordRegistration {
    std::string status;
    std::optional<std::string> existing_fingerprint;
  };
  DirResult<AccordRegistration> register_accord_public_key(std::string_view key_id, std::string_view public_key_b64,
                                                           std::string_view algorithm,
                                                           std::optional<std::string_view> description,
                                                           std::optional<UtcTime> expires_at,
                                                           std::optional<std::string_view> added_by);

  // Deny list.
  DirResult<std::vector<federation::BlackholeRecord>> blackhole_list() override;
  DirResult<void> blackhole_upsert(ByteSpan identity_hash, std::optional<UtcTime> until,
                                   std::optional<std::string_view> reason) override;
  DirResult<void> blackhole_remove(ByteSpan identity_hash) override;
  DirResult<void> blackhole_record_hit(ByteSpan identity_hash) override;
  DirResult<std::uint64_t> blackhole_prune_expired(UtcTime now) override;

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace orvim::persist::store::postgres
