// The federation directory and the identity deny-list on the store's one
// SQLite connection.
//
// Frame:
//   1. Every statement runs under the connection's mutex, held for one
//      statement or one "BEGIN DEFERRED" ... "COMMIT" transaction and never
//      across a call into another operation; a check followed by a separate
//      write takes it twice.
//   2. Every write computes the row hash itself; the caller's is ignored.
//   3. A repeated identical write under a natural key succeeds without
//      writing; a different record under the same key is `Conflict`; a
//      guarded update (precondition in its WHERE clause) that changes no row
//      is `Conflict`.
//   4. Statement failures are `Backend` "{context}: {sqlite text}"; an
//      insert refused by a foreign key is `InvalidArgument`.
//   5. Times are written in the one text form of time_text.hpp, so SQL text
//      comparison is time comparison; a stored time that does not parse
//      reads as the time of reading, except where rows.hpp says otherwise
//      (an optional time such as a destination's last_seen_at reads as
//      absent; a peer's inserted_at and updated_at fail the read).
//   6. Records from outside are verified before they are stored: a key
//      registration's and a revocation's content hash must match their
//      envelope and their signature must verify against the signer's key
//      (the registered key itself for a self-registration); a revoker must
//      be the revoked key or a key on its provenance chain; signers that are
//      revoked or outside their validity period sign nothing.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/read_scope.hpp"
#include "persist/federation/records/listing.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::DirResult;

class SqliteDirectory final : public federation::FederationDirectory, public federation::BlackholeRules {
 public:
  // `conn` is the store's guarded connection, already migrated.
  static std::shared_ptr<SqliteDirectory> create(std::shared_ptr<GuardedConnection> conn);

  explicit SqliteDirectory(std::shared_ptr<GuardedConnection> conn);

  // Policy and gate: copied out under a read lock for each use.
  void set_hardware_attestation_policy(federation::HardwareAttestationPolicy policy);
  void set_admission_gate(std::optional<federation::AdmissionGate> gate);
  // current_admission_gate: a copy of the installed gate, or none (the blob
  // store's puts consult the same gate as the directory's writes).
  std::optional<federation::AdmissionGate> current_admission_gate();
  // The resolver of envelope schemas; the built-in one knows none.
  void set_schema_resolver(std::shared_ptr<federation::SchemaResolver> resolver);

  // Agent trace-signing keys (`accord_public_keys`, accord_keys.cpp), keyed by
  // the signature key id agents put on their traces; insert-only (a rotation
  // revokes the old id and registers a new one). The outcome: "registered",
  // "already_registered" (same key text) or "rotation_collision" (another
  // key text; `existing_fingerprint` = hex SHA-256 of the stored text).
  struct AccordRegistration {
    std::string status;
    std::optional<std::string> existing_fingerprint;
  };
  // Paged listings (listings.cpp): newest first, keyset cursors over
  // (time, id) continuing strictly after the cursor, 1 to 10000 rows, the
  // caller's read scope applied (read_scope.hpp). Keys and revocations take
  // the cohort of the key they are about from its live peer record
  // (`policy_blob.cohort_scope`, "federation" when none declares one).
  // The result is the page's JSON text; `next_cursor` is set when the page
  // is full.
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

  DirResult<AccordRegistration> register_accord_public_key(std::string_view key_id, std::string_view public_key_b64,
                                                           std::string_view algorithm,
                                                           std::optional<std::string_view> description,
                                                           std::optional<UtcTime> expires_at,
                                                           std::optional<std::string_view> added_by);

  // --- keys
  DirResult<void> put_public_key(const federation::SignedKeyRecord& record) override;
  DirResult<std::optional<federation::KeyRecord>> lookup_public_key(std::string_view key_id) override;
  DirResult<std::vector<federation::KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) override;
  DirResult<std::vector<federation::KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) override;
  DirResult<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64,
                                           std::string_view scrub_signature_pqc) override;
  DirResult<std::vector<federation::HybridPendingRow>> list_hybrid_pending_keys(std::int64_t limit) override;

  // --- attestations
  DirResult<void> put_attestation(const federation::Attestation& attestation) override;
  DirResult<std::string> upsert_local_attestation(const federation::LocalAttestationInput& input) override;
  DirResult<std::string> insert_local_attestation(const federation::LocalAttestationInput& input) override;
  DirResult<std::vector<federation::Attestation>> list_attestations_for(std::string_view attested_key_id) override;
  DirResult<std::vector<federation::Attestation>> list_attestations_by(std::string_view attesting_key_id) override;
  DirResult<std::vector<federation::Attestation>> attestations_binding_content(std::string_view content_ref) override;
  DirResult<std::optional<federation::Attestation>> get_attestation(std::string_view attestation_id) override;
  DirResult<bool> promote_attestation(std::string_view attestation_id, std::string_view original_content_hash,
                                      std::string_view scrub_signature_classical, std::string_view scrub_key_id,
                                      std::optional<std::string_view> scrub_signature_pqc,
                                      UtcTime scrub_timestamp) override;
  DirResult<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                   std::string_view scrub_signature_pqc) override;
  DirResult<std::vector<federation::HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t limit) override;
  DirResult<std::vector<federation::Attestation>> list_consent_revocations(std::optional<UtcTime> since) override;

  // --- revocations
  DirResult<void> put_revocation(const federation::SignedRevocation& revocation) override;
  DirResult<std::vector<federation::Revocation>> revocations_for(std::string_view revoked_key_id) override;
  DirResult<KeyAndRevocations> lookup_key_and_revocations(std::string_view key_id) override;
  DirResult<std::optional<federation::Revocation>> get_revocation(std::string_view revocation_id) override;
  DirResult<void> attach_revocation_pqc_signature(std::string_view revocation_id,
                                                  std::string_view scrub_signature_pqc) override;
  DirResult<std::vector<federation::HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t limit) override;

  DirResult<std::optional<std::string>> identity_key_for_occurrence(std::string_view occurrence_key_id) override;

  // --- identity occurrences and their revocations (occurrences.cpp)
  DirResult<void> put_identity_occurrence(const federation::IdentityOccurrence& occurrence) override;
  DirResult<std::vector<federation::IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) override;
  DirResult<std::optional<federation::IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) override;
  DirResult<void> put_identity_occurrence_revocation(
      const federation::IdentityOccurrenceRevocation& revocation) override;
  DirResult<std::vector<federation::IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) override;

  // --- location proofs (location_proofs.cpp)
  DirResult<void> put_location_proof(const federation::LocationProof& proof) override;
  DirResult<std::vector<federation::LocationProof>> list_location_proofs_for(std::string_view subject_key_id) override;

  // --- families, communities, membership revocations, group versions (groups.cpp)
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

  // --- hard cases and wholeness witnesses
  DirResult<void> record_hard_case(const federation::HardCaseEvent& event) override;
  DirResult<std::vector<federation::HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,
                                                                          std::optional<UtcTime> since) override;
  DirResult<void> put_wholeness_witness(const federation::WholenessWitnessInput& witness) override;
  DirResult<std::vector<federation::StoredWholenessWitness>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) override;
  DirResult<std::optional<std::int64_t>> last_witness_epoch_for_peer(std::string_view peer_id) override;

  // --- organisations, memberships, partner records (organizations.cpp)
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

  // --- trust grants (trust_grants.cpp)
  DirResult<void> grant_trust(const federation::TrustGrant& grant) override;
  DirResult<void> revoke_trust(std::string_view key, std::string_view revoked_by) override;
  DirResult<std::optional<federation::TrustRow>> lookup_trust(std::string_view key) override;
  DirResult<std::vector<federation::TrustRow>> list_trusted_keys(const federation::TrustFilter& filter) override;

  // --- goals (goals.cpp)
  DirResult<void> put_goal(const federation::Goal& goal) override;
  DirResult<std::optional<federation::Goal>> get_goal(const federation::Uuid& goal_id) override;
  DirResult<std::vector<federation::Goal>> list_goals(const federation::GoalsFilter& filter) override;
  DirResult<void> retire_goal(const federation::Uuid& goal_id, UtcTime retired_at) override;

  // --- peer records (peers.cpp)
  DirResult<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                  std::string_view identity_type,
                                  std::optional<std::string_view> transport_identity) override;
  DirResult<void> remove_peer_record(std::string_view key_id, bool hard) override;
  DirResult<void> update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias) override;
  DirResult<void> update_peer_trust(std::string_view key_id, federation::TrustClass trust) override;
  DirResult<void> update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes) override;
  DirResult<void> update_peer_policy(std::string_view key_id, const json::Value& policy) override;
  DirResult<std::optional<federation::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) override;

  // --- shared-instance leases and transport destinations (leases.cpp)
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

  // --- fountain content (fountain.hpp's store on this connection; symbols
  // only, the signed manifests stay)
  DirResult<std::vector<federation::FountainHeldMeta>> list_held_fountain_content(
      std::string_view publisher_key_id) override;
  DirResult<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id, std::string_view corpus_kind,
                                                          federation::FountainTier tier) override;
  DirResult<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                              std::string_view corpus_kind) override;

  // --- deny-list
  DirResult<std::vector<federation::BlackholeRecord>> blackhole_list() override;
  DirResult<void> blackhole_upsert(ByteSpan identity_hash, std::optional<UtcTime> until,
                                   std::optional<std::string_view> reason) override;
  DirResult<void> blackhole_remove(ByteSpan identity_hash) override;
  DirResult<void> blackhole_record_hit(ByteSpan identity_hash) override;
  DirResult<std::uint64_t> blackhole_prune_expired(UtcTime now) override;

 private:
  // admit_attestation: the federation-tier admission rules (steps 1-14 of a
  // put), shared by put_attestation and promote_attestation; sets the row's
  // tier and row hash. False: a repeated retraction, already stored once.
  DirResult<bool> admit_attestation(federation::Attestation& a);
  DirResult<std::string> local_attestation_write(const federation::LocalAttestationInput& input, bool replace);
  DirResult<std::vector<federation::Attestation>> attestation_query(std::string_view context, const std::string& sql,
                                                                    std::optional<std::string> param);
  DirResult<std::vector<federation::HybridPendingRow>> pending_query(std::string_view context, const char* sql,
                                                                     std::string_view envelope_context,
                                                                     std::int64_t limit);
  // The signer's verification of a registration or revocation (frame rule 6).
  // Without `keep_keys` the signer's keys are decoded for this check only (a
  // key checking its own registration).
  DirResult<void> verify_signed_content(std::string_view what, const json::Value& envelope,
                                        std::string_view original_content_hash, std::string_view signature_classical,
                                        const std::optional<std::string>& signature_pqc,
                                        const federation::KeyRecord& signer,
                                        bool keep_keys = true);
  // Its two halves: the signature alone, and whether the signer may sign at
  // `at` (its validity window and its revocations).
  DirResult<void> verify_signature(std::string_view what, const json::Value& envelope,
                                   std::string_view original_content_hash, std::string_view signature_classical,
                                   const std::optional<std::string>& signature_pqc,
                                   const federation::KeyRecord& signer, bool keep_keys);
  DirResult<void> decide_existing_key(LockedConnection& conn, std::string_view key_id, std::string_view row_hash,
                                      DirResult<void> absent);
  DirResult<void> check_signer_usable(std::string_view what, const federation::KeyRecord& signer, UtcTime at);
  // The shared single-field peer update (peers.cpp); `field` selects alias,
  // trust, notes or policy.
  DirResult<void> update_peer_field(std::string_view key_id, int field, const std::optional<std::string>& text,
                                    const json::Value* policy, federation::TrustClass trust);

  // Key and revocation reads kept while the database is unchanged: every
  // inbound envelope reads its signer's key and revocations, and a row with
  // its keys in base64 costs several times the check that nothing changed.
  // Guarded by the connection's lock; `stamp` is the database's change
  // marker when the entries were read (db_stamp), and any change empties
  // both maps. In WAL mode `mark` is the log index's header as it stood
  // just before the stamp was last taken: while it is unchanged, nothing
  // was committed since, and the stamp need not be read again.
  struct ReadCache {
    std::optional<std::pair<std::int64_t, std::int64_t>> stamp;
    std::optional<Connection::WalCommitMark> mark;
    std::optional<bool> wal;  // the database's journal mode, read once
    // Looked up by the caller's view of the key id, without a copy of it.
    struct IdHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };
    // A null record: the key's row is absent.
    std::unordered_map<std::string, std::shared_ptr<const federation::KeyRecord>, IdHash, std::equal_to<>> keys;
    std::unordered_map<std::string, std::vector<federation::Revocation>, IdHash, std::equal_to<>> revocations;
  };
  // Under the connection's lock: the cache, emptied first when the database
  // changed since it was filled; null when the change marker cannot be read
  // (the caller then reads without it).
  ReadCache* fresh_read_cache(LockedConnection& conn);
  // The reads behind lookup_public_key and revocations_for, through `cache`
  // when there is one.
  DirResult<std::shared_ptr<const federation::KeyRecord>> read_key(LockedConnection& conn, ReadCache* cache,
                                                                   std::string_view key_id);
  DirResult<std::vector<federation::Revocation>> read_revocations(LockedConnection& conn, ReadCache* cache,
                                                                  std::string_view revoked_key_id);

  std::shared_ptr<GuardedConnection> conn_;
  ReadCache read_cache_;  // guarded by conn_'s lock
  std::shared_mutex policy_mutex_;
  federation::HardwareAttestationPolicy policy_;      // guarded by policy_mutex_
  std::optional<federation::AdmissionGate> gate_;     // guarded by policy_mutex_
  std::shared_ptr<federation::SchemaResolver> resolver_;  // guarded by policy_mutex_
};

}  // namespace orvim::persist::store::sqlite::directory
