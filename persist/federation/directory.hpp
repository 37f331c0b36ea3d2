// The federation directory interface: the one way everything reaches the
// store of signed federation records (keys, attestations, revocations, hard
// cases, wholeness witnesses, ...), and the identity deny-list interface.
//
// Shape. `FederationDirectory` is held as a shared object
// (std::shared_ptr) by the engine, the edge, the walks and the admission
// rules; it is safe to call from several threads at once. Each operation
// runs to completion on the calling thread and returns its value or a
// `FederationError`; a back end that needs exclusive access (SQLite) takes
// its own lock per statement or transaction, never across calls.
//
// Operations keep the interface order and names of the directory contract
// (the number before each declaration). Primitive operations are virtual and
// implemented by each back end; provided operations are written once here
// in terms of the primitives (directory.cpp). An operation whose storage is
// not built on a back end yet returns `FederationError::not_implemented`.
//
// Every one of the 113 operations is declared here. Storage operations
// that a back end may not carry (groups, occurrences, organisations, trust
// grants, goals, peers, leases, transport destinations, fountain content)
// have a body here that returns `FederationError::not_implemented` with the
// operation's name; the SQLite back end overrides every one of them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/federation/error.hpp"
#include "orvim-verify-core/threshold.hpp"
#include "orvim-verify-core/wholeness_witness.hpp"
#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/cohort.hpp"
#include "persist/federation/records/goal.hpp"
#include "persist/federation/records/groups.hpp"
#include "persist/federation/records/identity_occurrence.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/location_proof.hpp"
#include "persist/federation/records/organization.hpp"
#include "persist/federation/records/peer_metadata.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/federation/records/trust.hpp"

namespace orvim::persist::federation {

template <class T>
using DirResult = Result<T, FederationError>;

// One row still waiting for its post-quantum half: its id (key id,
// attestation id or revocation id), its envelope and its classical signature.
struct HybridPendingRow {
  std::string id;
  json::Value envelope;
  std::string scrub_signature_classical;
  friend bool operator==(const HybridPendingRow&, const HybridPendingRow&) = default;
};

// A substrate observation keyed by a deterministic id (repeated scans never
// record an event twice).
struct HardCaseEvent {
  std::string event_id;
  std::string kind;
  std::optional<std::string> target_key_id;
  std::optional<std::string> subject_key_id;
  json::Value detail = json::Value::object();
  UtcTime emitted_at;
  friend bool operator==(const HardCaseEvent&, const HardCaseEvent&) = default;
};

// A wholeness witness as offered for storage: the signed fields, the
// signature material (standard base64 texts) and the optional leaves from
// which the signed root can be recomputed.
struct WholenessWitnessInput {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  std::array<std::uint8_t, 32> merkle_root{};
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 1;
  std::string signature_ed25519;
  std::string pubkey_ed25519;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::string pqc_key_id;
  std::optional<std::vector<std::string>> leaves;
};

// A stored (always verified) wholeness witness.
struct StoredWholenessWitness {
  std::string peer_id;
  std::int64_t epoch_id = 0;
  std::int64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  std::string merkle_root;  // 64 lower-case hex digits
  std::int64_t leaf_count = 0;
  std::uint16_t witness_version = 1;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
  friend bool operator==(const StoredWholenessWitness&, const StoredWholenessWitness&) = default;
};

enum class ConsentState : std::uint8_t { Granted, Revoked, Expired };

// The three rostered group kinds, in this order.
enum class Cohort : std::uint8_t { Self, Family, Community };

struct SharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  UtcTime acquired_at;
  UtcTime last_heartbeat_at;
  std::int64_t lease_version = 1;
  friend bool operator==(const SharedInstanceLease&, const SharedInstanceLease&) = default;
};

struct TransportDestination {
  std::string occurrence_key_id;
  std::string transport_kind;
  std::string destination;
  UtcTime asserted_at;
  std::optional<UtcTime> last_seen_at;
  friend bool operator==(const TransportDestination&, const TransportDestination&) = default;
};

struct ConsentSlaReport {
  std::uint64_t revocations_scanned = 0;
  std::uint64_t sla_breaches = 0;
  std::uint64_t promotions_overdue = 0;
};

// A duration as seconds and nanoseconds.
struct DirDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The staleness threshold of a shared-instance acquisition at `now`: a lease
// whose last heartbeat lies before it may be taken over. The window is the
// given one, or 30 s when none is given or it is too long to be counted in
// signed 64-bit milliseconds. A window that reaches back before 1970 makes
// the threshold 1970 itself: no heartbeat this store wrote is older, so such
// a window never declares a lease stale (it is not cut down to the default).
inline UtcTime lease_stale_threshold(UtcTime now, std::optional<DirDuration> window) {
  constexpr std::uint64_t kMaxSeconds = 9'223'372'036'854'775;  // i64 milliseconds
  constexpr std::uint32_t kMaxNanos = 807'000'000;
  DirDuration w{30, 0};
  if (window && (window->seconds < kMaxSeconds || (window->seconds == kMaxSeconds && window->nanos <= kMaxNanos))) {
    w = *window;
  }
  if (now.seconds < 0 || w.seconds > static_cast<std::uint64_t>(now.seconds) ||
      (w.seconds == static_cast<std::uint64_t>(now.seconds) && w.nanos > now.nanos)) {
    return UtcTime{0, 0};
  }
  UtcTime t{now.seconds - static_cast<std::int64_t>(w.seconds), now.nanos};
  if (t.nanos < w.nanos) {
    t.seconds -= 1;
    t.nanos += 1'000'000'000u;
  }
  t.nanos -= w.nanos;
  return t;
}

// What a publisher's node holds of one fountain-coded content unit.
struct FountainHeldMeta {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::uint64_t original_content_length = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t min_viable_symbols = 0;
  std::uint32_t symbol_size = 0;
  std::uint64_t held_symbols = 0;
  bool recoverable = false;
  // As stored: the SQLite text unchanged, the Postgres time in the store's
  // RFC 3339 form.
  std::string admitted_at;
};

enum class FountainTier : std::uint8_t { Full, T2, T3, T4, T5 };

class FederationDirectory : public std::enable_shared_from_this<FederationDirectory> {
 public:
  virtual ~FederationDirectory() = default;

  // 0..3: keys.
  virtual DirResult<void> put_public_key(const SignedKeyRecord& record) = 0;
  virtual DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) = 0;
  virtual DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) = 0;
  virtual DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) = 0;

  // 4..12: attestations.
  virtual DirResult<void> put_attestation(const Attestation& attestation) = 0;
  virtual DirResult<std::string> upsert_local_attestation(const LocalAttestationInput& input) = 0;
  virtual DirResult<std::string> insert_local_attestation(const LocalAttestationInput& input) = 0;
  // 7, 8 (provided): one write per input, in order; the first error ends the batch.
  virtual DirResult<std::vector<std::string>> upsert_local_attestation_many(
      const std::vector<LocalAttestationInput>& inputs);
  virtual DirResult<std::vector<std::string>> insert_local_attestation_many(
      const std::vector<LocalAttestationInput>& inputs);
  virtual DirResult<std::vector<Attestation>> list_attestations_for(std::string_view attested_key_id) = 0;
  virtual DirResult<std::vector<Attestation>> list_attestations_by(std::string_view attesting_key_id) = 0;
  // 11 (provided).
  virtual DirResult<std::vector<Attestation>> trusted_publisher_ratings_for_content(std::string_view content_sha256);
  virtual DirResult<std::vector<Attestation>> attestations_binding_content(std::string_view content_ref) = 0;

  // 13, 14: revocations.
  virtual DirResult<void> put_revocation(const SignedRevocation& revocation) = 0;
  virtual DirResult<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) = 0;
  // (provided) A key and the revocations of it, read together for one
  // verification: the two reads above, one after the other. A store that
  // checks for changes per read overrides it to check once for both.
  struct KeyAndRevocations {
    // Null when there is no such key. Shared, not copied: a store that
    // keeps its reads hands out the record it holds.
    std::shared_ptr<const KeyRecord> key;
    std::vector<Revocation> revocations;  // empty when there is no key
  };
  virtual DirResult<KeyAndRevocations> lookup_key_and_revocations(std::string_view key_id);
  // One revocation by its id, or nothing (the post-quantum attach reads the
  // row's signer with it).
  virtual DirResult<std::optional<Revocation>> get_revocation(std::string_view revocation_id);

  // 15..18: identity occurrences.
  virtual DirResult<void> put_identity_occurrence(const IdentityOccurrence& occurrence);
  virtual DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string_view identity_key_id);
  virtual DirResult<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view occurrence_key_id);
  virtual DirResult<std::optional<EncryptionPubkeys>> lookup_occurrence_encryption_pubkeys(
      std::string_view occurrence_key_id);

  // 19..25: families and communities.
  virtual DirResult<void> put_family(const Family& family);
  virtual DirResult<bool> add_family_member(std::string_view family_key_id, const FamilyMember& member);
  virtual DirResult<std::optional<Family>> lookup_family(std::string_view family_key_id);
  virtual DirResult<std::vector<Family>> list_families_for_member(std::string_view member_identity_key_id);
  virtual DirResult<void> put_community(const Community& community);
  virtual DirResult<std::optional<Community>> lookup_community(std::string_view community_key_id);
  virtual DirResult<std::vector<Community>> list_communities_for_member(std::string_view member_identity_key_id);

  // 26..31: membership revocations.
  virtual DirResult<void> put_identity_occurrence_revocation(const IdentityOccurrenceRevocation& revocation);
  virtual DirResult<void> put_family_membership_revocation(const FamilyMembershipRevocation& revocation);
  virtual DirResult<void> put_community_membership_revocation(const CommunityMembershipRevocation& revocation);
  virtual DirResult<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id);
  virtual DirResult<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id);
  virtual DirResult<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id);

  // 32..34: location proofs and geographic communities.
  virtual DirResult<void> put_location_proof(const LocationProof& proof);
  virtual DirResult<std::vector<LocationProof>> list_location_proofs_for(std::string_view subject_key_id);
  virtual DirResult<std::vector<Community>> communities_containing(std::string_view cell_id);

  // 35..44: organisations, memberships and partner records.
  virtual DirResult<void> put_organization(const SignedOrganization& signed_org,
                                           const std::vector<::orvim::verify::ThresholdMember>& key_directory,
                                           const std::vector<std::string>& root_stewards);
  virtual DirResult<void> put_org_membership(const SignedOrgMembership& signed_membership,
                                             const std::vector<::orvim::verify::ThresholdMember>& key_directory,
                                             const std::vector<std::string>& root_stewards);
  virtual DirResult<void> put_partner_record(const SignedPartnerRecord& signed_record,
                                             const std::vector<::orvim::verify::ThresholdMember>& steward_roster);
  virtual DirResult<std::vector<Organization>> list_organizations_for(std::string_view org_id);
  virtual DirResult<std::vector<OrgMembership>> list_org_memberships_for(std::string_view org_id);
  virtual DirResult<std::vector<PartnerRecord>> list_partner_records_for(std::string_view license_id);
  virtual DirResult<std::vector<Organization>> list_organizations_since(std::optional<UtcTime> since,
                                                                        std::uint32_t limit);
  virtual DirResult<std::vector<OrgMembership>> list_org_memberships_since(std::optional<UtcTime> since,
                                                                           std::uint32_t limit);
  virtual DirResult<std::vector<PartnerRecord>> list_partner_records_since(std::optional<UtcTime> since,
                                                                           std::uint32_t limit);
  virtual DirResult<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(std::optional<UtcTime> since,
                                                                                        std::uint32_t limit);

  // 45..49 (provided): active views.
  virtual DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for_active(
      std::string_view identity_key_id);
  virtual DirResult<std::vector<Family>> list_families_for_member_active(std::string_view member_identity_key_id);
  virtual DirResult<std::vector<Community>> list_communities_for_member_active(
      std::string_view member_identity_key_id);
  virtual DirResult<std::vector<FamilyMember>> active_family_members(std::string_view family_key_id);
  virtual DirResult<std::vector<CommunityMember>> active_community_members(std::string_view community_key_id);
  // 50.
  virtual DirResult<bool> add_community_member(std::string_view community_key_id, const CommunityMember& member);

  // 51..68 (provided except 58, 59): cohort operations.
  virtual DirResult<std::vector<RosterMember>> active_members(Cohort cohort, std::string_view group_key_id);
  virtual DirResult<std::vector<KeyRecord>> active_member_keys(Cohort cohort, std::string_view group_key_id);
  virtual DirResult<std::optional<GroupRef>> lookup_group(Cohort cohort, std::string_view group_key_id);
  virtual DirResult<std::vector<GroupRef>> groups_of(Cohort cohort, std::string_view member_key_id);
  virtual DirResult<bool> add_member(Cohort cohort, std::string_view group_key_id, const RosterMember& member);
  virtual DirResult<void> revoke_member(Cohort cohort, std::string_view group_key_id, std::string_view removed_key_id,
                                        const RevokeSpec& spec);
  virtual DirResult<bool> swap_member(Cohort cohort, std::string_view group_key_id, std::string_view out_key_id,
                                      const RosterMember& in_member, const RevokeSpec& spec);
  virtual DirResult<std::uint32_t> put_group_version(Cohort cohort, const json::Value& snapshot,
                                                     const std::optional<json::Value>& authorization);
  virtual DirResult<std::vector<GroupVersion>> list_group_versions(Cohort cohort, std::string_view group_key_id);
  virtual DirResult<std::uint32_t> supersede_family(const Family& new_family,
                                                    const std::optional<json::Value>& authorization);
  virtual DirResult<std::uint32_t> supersede_community(const Community& new_community,
                                                       const std::optional<json::Value>& authorization);
  virtual DirResult<std::vector<GroupVersion>> group_history(Cohort cohort, std::string_view group_key_id);
  virtual DirResult<std::optional<GroupVersion>> group_at(Cohort cohort, std::string_view group_key_id,
                                                          std::uint32_t version);
  virtual DirResult<void> verify_membership_quorum(Cohort cohort, std::string_view group_key_id,
                                                   const json::Value& change_envelope,
                                                   const std::vector<::orvim::verify::ThresholdSignature>& signatures);
  virtual DirResult<json::Value> prior_group_document(Cohort cohort, std::string_view group_key_id);
  virtual DirResult<json::Value> build_membership_change_envelope(Cohort cohort, std::string_view group_key_id,
                                                                  const std::vector<std::string>& new_member_key_ids,
                                                                  bool entrenched,
                                                                  std::optional<std::string_view> consensus_protocol);
  virtual DirResult<std::uint32_t> supersede_family_with_quorum(
      const Family& new_family, const json::Value& change_envelope,
      const std::vector<::orvim::verify::ThresholdSignature>& signatures);
  virtual DirResult<std::uint32_t> supersede_community_with_quorum(
      const Community& new_community, const json::Value& change_envelope,
      const std::vector<::orvim::verify::ThresholdSignature>& signatures);

  // 69 (provided): the "delegates_to" attestations naming the key, each once,
  // expired and withdrawn ones included.
  virtual DirResult<std::vector<Attestation>> delegations_to(std::string_view key_id);
  // 70 (provided): the write-path cohort-scope rule for one writer.
  virtual DirResult<void> enforce_write_cohort_scope(std::string_view writer_key_id, std::string_view write_path,
                                                     std::string_view cohort_scope,
                                                     std::optional<std::string_view> target);

  // 71..78: post-quantum completion, attestation read and promotion.
  virtual DirResult<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64,
                                                   std::string_view scrub_signature_pqc) = 0;
  virtual DirResult<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                           std::string_view scrub_signature_pqc) = 0;
  virtual DirResult<void> attach_revocation_pqc_signature(std::string_view revocation_id,
                                                          std::string_view scrub_signature_pqc) = 0;
  virtual DirResult<std::optional<Attestation>> get_attestation(std::string_view attestation_id) = 0;
  virtual DirResult<bool> promote_attestation(std::string_view attestation_id, std::string_view original_content_hash,
                                              std::string_view scrub_signature_classical,
                                              std::string_view scrub_key_id,
                                              std::optional<std::string_view> scrub_signature_pqc,
                                              UtcTime scrub_timestamp) = 0;
  virtual DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t limit) = 0;
  virtual DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t limit) = 0;
  virtual DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t limit) = 0;

  // 79..82: trust grants.
  virtual DirResult<void> grant_trust(const TrustGrant& grant);
  virtual DirResult<void> revoke_trust(std::string_view key, std::string_view revoked_by);
  virtual DirResult<std::optional<TrustRow>> lookup_trust(std::string_view key);
  virtual DirResult<std::vector<TrustRow>> list_trusted_keys(const TrustFilter& filter);

  // 83..86: goals.
  virtual DirResult<void> put_goal(const Goal& goal);
  virtual DirResult<std::optional<Goal>> get_goal(const Uuid& goal_id);
  virtual DirResult<std::vector<Goal>> list_goals(const GoalsFilter& filter);
  virtual DirResult<void> retire_goal(const Uuid& goal_id, UtcTime retired_at);

  // 87..93: peer records.
  virtual DirResult<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                          std::string_view identity_type,
                                          std::optional<std::string_view> transport_identity);
  virtual DirResult<void> remove_peer_record(std::string_view key_id, bool hard);
  virtual DirResult<void> update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias);
  virtual DirResult<void> update_peer_trust(std::string_view key_id, TrustClass trust);
  virtual DirResult<void> update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes);
  virtual DirResult<void> update_peer_policy(std::string_view key_id, const json::Value& policy);
  virtual DirResult<std::optional<PeerMetadataRow>> peer_metadata_for(std::string_view key_id);

  // 94..100: shared-instance leases and transport destinations.
  virtual DirResult<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
      std::optional<DirDuration> stale_after);
  virtual DirResult<std::optional<SharedInstanceLease>> heartbeat_shared_instance(const SharedInstanceLease& lease);
  virtual DirResult<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(std::string_view instance_name);
  virtual DirResult<void> release_shared_instance_lease(const SharedInstanceLease& lease);
  virtual DirResult<void> put_transport_destination(const TransportDestination& destination);
  virtual DirResult<std::vector<TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id);
  virtual DirResult<bool> remove_transport_destination(std::string_view occurrence_key_id,
                                                       std::string_view transport_kind, std::string_view destination);


  // 101..105: hard cases and wholeness witnesses.
  virtual DirResult<void> record_hard_case(const HardCaseEvent& event) = 0;
  virtual DirResult<std::vector<HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,
                                                                      std::optional<UtcTime> since) = 0;
  virtual DirResult<void> put_wholeness_witness(const WholenessWitnessInput& witness) = 0;
  virtual DirResult<std::vector<StoredWholenessWitness>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) = 0;
  virtual DirResult<std::optional<std::int64_t>> last_witness_epoch_for_peer(std::string_view peer_id) = 0;
  // 106 (provided).
  virtual DirResult<std::optional<std::vector<::orvim::verify::WitnessEquivocation>>> scan_witness_equivocations(
      std::string_view peer_id, UtcTime now);

  // 107 (provided): the grantor's consent state towards the subject at `at`.
  virtual DirResult<std::optional<ConsentState>> consent_state_at(std::string_view subject_key_id,
                                                                  std::string_view grantor_key_id, UtcTime at);
  // 108.
  virtual DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<UtcTime> since) = 0;
  // 109 (provided).
  virtual DirResult<ConsentSlaReport> consent_sla_watch(UtcTime now, DirDuration promotion_window);

  // 110..112: fountain content.
  virtual DirResult<std::vector<FountainHeldMeta>> list_held_fountain_content(std::string_view publisher_key_id);
  virtual DirResult<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id,
                                                                  std::string_view corpus_kind, FountainTier tier);
  virtual DirResult<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                                      std::string_view corpus_kind);

  // The identity key an occurrence key is bound to, if any: the part of
  // `lookup_identity_for_occurrence` that owner binding and write-scope
  // enforcement need, so back ends may answer it without the whole record.
  virtual DirResult<std::optional<std::string>> identity_key_for_occurrence(std::string_view occurrence_key_id);
};

// One rule of the identity deny-list.
struct BlackholeRecord {
  Bytes identity_hash;  // 16 bytes
  std::optional<UtcTime> until;
  std::optional<std::string> reason;
  UtcTime added_at;
  std::uint64_t hits = 0;
  std::string persist_row_hash;

  // Row hash over identity_hash (base64), until, reason and added_at.
  std::string compute_persist_row_hash() const;
  json::Value to_json_value() const;
  friend bool operator==(const BlackholeRecord&, const BlackholeRecord&) = default;
};

inline constexpr std::size_t kBlackholeIdentityHashLen = 16;

class BlackholeRules {
 public:
  virtual ~BlackholeRules() = default;
  virtual DirResult<std::vector<BlackholeRecord>> blackhole_list() = 0;
  virtual DirResult<void> blackhole_upsert(ByteSpan identity_hash, std::optional<UtcTime> until,
                                           std::optional<std::string_view> reason) = 0;
  virtual DirResult<void> blackhole_remove(ByteSpan identity_hash) = 0;
  virtual DirResult<void> blackhole_record_hit(ByteSpan identity_hash) = 0;
  virtual DirResult<std::uint64_t> blackhole_prune_expired(UtcTime now) = 0;
};

}  // namespace orvim::persist::federation
