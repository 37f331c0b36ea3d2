// Row decoders of the Postgres directory tables: one result row in, one
// record out (keys, trust grants, revocations, attestations), and the decoder
// of a stored Ed25519 public key.
//
// Columns are read by name with the typed getters of the client (client.hpp):
// a missing column, another SQL type or NULL for a required value fails the
// row with `FederationError::Backend` "decode column {}: {}". On top of that:
//   - `original_content_hash` is stored as bytes and becomes lower-case hex;
//   - a key's `roles` (TEXT[], NULL for none) and `attestation_evidence`
//     (JSONB) never fail the row: a value that cannot be read (the column
//     left out of the select included) is no roles and no evidence;
//   - an attestation's `subject_key_ids` must be a JSON array of strings
//     ("subject_key_ids decode: {}"), and `withdraws_admission_rule` must fit
//     the record's 8 bits ("withdraws_admission_rule out of range: {}");
//   - a trust row's `trust_type` and `trust_relationship` must be one of
//     their words ("unknown trust_type: {}", "unknown trust_relationship:
//     {}"), and `trusted_by` must be set (the statements select only granted
//     rows): "pg_row_to_trust_row: trusted_by IS NULL — filter contract
//     violated".
// Decoders never check signatures, admission rules or row hashes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/federation/records/trust.hpp"
#include "persist/store/postgres/client.hpp"

namespace orvim::persist::store::postgres {

// The select lists of the statements the decoders serve, in record order.
inline constexpr const char* kPgKeyColumns =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";
inline constexpr const char* kPgTrustColumns =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";
inline constexpr const char* kPgRevocationColumns =
    "revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, persist_row_hash";
inline constexpr const char* kPgAttestationColumns =
    "attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at";

Result<federation::KeyRecord, federation::FederationError> pg_row_to_key_record(const PgRow& row);
Result<federation::TrustRow, federation::FederationError> pg_row_to_trust_row(const PgRow& row);
Result<federation::Revocation, federation::FederationError> pg_row_to_revocation(const PgRow& row);
Result<federation::Attestation, federation::FederationError> pg_row_to_attestation(const PgRow& row);

// One `federation_identity_occurrences` row; its encryption keys are present
// only when both key columns are set.
Result<federation::IdentityOccurrence, federation::FederationError> pg_row_to_identity_occurrence(const PgRow& row);
// One `federation_identity_occurrence_revocations` row; its `witness_set`
// must be a JSON array of strings ("witness_set deserialize: {}").
Result<federation::IdentityOccurrenceRevocation, federation::FederationError>
pg_row_to_identity_occurrence_revocation(const PgRow& row);
inline constexpr const char* kPgOccurrenceColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";

// One `hard_case_events` row; one `blackhole_rules` row (the identity hash
// as stored, whatever its length).
Result<federation::HardCaseEvent, federation::FederationError> pg_row_to_hard_case_event(const PgRow& row);
Result<federation::BlackholeRecord, federation::FederationError> pg_row_to_blackhole_record(const PgRow& row);

// The 32-byte Ed25519 public key a stored text names, or one of the texts
// "public_key_base64 decode: {}", "public_key_base64 wrong length: got {},
// expected 32", "public_key parse: {}".
Result<std::array<std::uint8_t, 32>, std::string> decode_ed25519_public_key_b64(std::string_view text);

}  // namespace orvim::persist::store::postgres
