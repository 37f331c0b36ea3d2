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
// Operations whose record types are still being written (identity
// occurrences, families, communities, membership revocations, location
// proofs, organisations, trust grants, goals, peers, leases, transport
// destinations, group versions, fountain content) join this interface with
// those types, at their numbers.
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
#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/revocation.hpp"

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

  // 17, reduced: the identity key an occurrence key is bound to, if any.
  // Stands in for `lookup_identity_for_occurrence` until the occurrence
  // record lands; the owner-binding rule and write-scope enforcement use it.
  virtual DirResult<std::optional<std::string>> identity_key_for_occurrence(std::string_view occurrence_key_id);

  // 69 (provided): live "delegates_to" attestations naming the key.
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

  // 101..105: hard cases and wholeness witnesses.
  virtual DirResult<void> record_hard_case(const HardCaseEvent& event) = 0;
  virtual DirResult<std::vector<HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> kind,
                                                                      std::optional<UtcTime> since) = 0;
  virtual DirResult<void> put_wholeness_witness(const WholenessWitnessInput& witness) = 0;
  virtual DirResult<std::vector<StoredWholenessWitness>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) = 0;
  virtual DirResult<std::optional<std::int64_t>> last_witness_epoch_for_peer(std::string_view peer_id) = 0;

  // 107 (provided): the grantor's consent state towards the subject at `at`.
  virtual DirResult<std::optional<ConsentState>> consent_state_at(std::string_view subject_key_id,
                                                                  std::string_view grantor_key_id, UtcTime at);
  // 108.
  virtual DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<UtcTime> since) = 0;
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
