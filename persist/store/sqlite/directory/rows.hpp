// Row decoders of the federation directory tables on SQLite: one result row
// in, one record out (keys, attestations, revocations).
//
// Rules shared by every decoder:
//   1. Columns are found by name (ASCII case ignored, first match wins); a
//      missing name is "Invalid column name: {}".
//   2. Each column has one read kind (required/optional text, integer, real,
//      blob); another storage class is "Invalid column type {} at index: {},
//      name: {}" with the class named Null, Integer, Real, Text or Blob.
//   3. Timestamps are RFC 3339 text (any offset, converted to UTC). Text that
//      does not parse fails the row: "Conversion error from type Text at
//      index: {}, {}" with the parser's message. A damaged time is never
//      replaced by the current time, because a later check (expiry,
//      revocation in effect, anti-rollback order) would then pass on a
//      value nobody wrote.
//   4. Strict JSON columns fail the row as conversion errors; lenient ones
//      (a key's `roles` and `attestation_evidence`) give their default.
//   5. A BLOB digest becomes lower-case hex.
//   6. Columns are fetched in the order of each decoder's table; the first
//      failure is the row's error.
#pragma once

#include <string>

#include "base/error.hpp"
#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/store/sqlite/statement.hpp"

namespace orvim::persist::store::sqlite::directory {

struct RowError {
  std::string text;
  friend bool operator==(const RowError&, const RowError&) = default;
};

Result<federation::KeyRecord, RowError> row_to_key_record(const Statement& row);
Result<federation::Attestation, RowError> row_to_attestation(const Statement& row);
Result<federation::Revocation, RowError> row_to_revocation(const Statement& row);

// The column lists of the statements the decoders serve, in table order.
inline constexpr const char* kKeyColumns =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";
inline constexpr const char* kAttestationColumns =
    "attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at";
inline constexpr const char* kRevocationColumns =
    "revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, observed_region, persist_row_hash";

}  // namespace orvim::persist::store::sqlite::directory
