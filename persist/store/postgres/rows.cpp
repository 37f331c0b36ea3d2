/*
 * Turns single Postgres result rows into federation records, and stored base64 text into raw
 * Ed25519 public keys. The row decoders read columns by name through `take`, which keeps the first
 * failure in a local `err` and turns the later reads into no-ops, so a decoder can list its
 * columns in sequence and test `err` once before handing the record out. Where a value needs
 * interpreting, such as an enum word or a JSON array, the read is checked first, so that a column
 * failure is not reported as bad content. Witness sets go through `decode_witness_set`, which the
 * group decoders share.
 */
#include "persist/store/postgres/rows.hpp"

#include "base/codec.hpp"
#include "persist/store/postgres/rows_groups.hpp"
#include "orvim-crypto/ed25519.hpp"

namespace orvim::persist::store::postgres {

namespace {

using federation::FederationError;

// Reads one column into `out`; false (with `err` set) on failure.
template <class T>
bool take(Result<T, std::string> v, T& out, std::optional<FederationError>& err) {
  // The first failure sticks. The getter passed as `v` has already run by now, but its result is
  // dropped, so `err` names the earliest failing column in call order, whatever happens to the
  // columns after it.
  if (err) return false;
  if (!v) {
    err = FederationError::backend(v.error());
    return false;
  }
  // `T` is deduced from both the getter's result and `out`, so a field must have exactly the type
  // its getter yields: a nullable column needs an optional field, or the call does not compile.
  out = std::move(*v);
  return true;
}

// Goes through `take` with a temporary buffer, so it obeys the same first-failure rule as a plain
// column. The length is not checked: 32 stored bytes give 64 hex digits, and an empty value gives
// an empty string.
bool take_hash(const PgRow& row, std::string& out, std::optional<FederationError>& err) {
  Bytes raw;
  if (!take(row.bytes("original_content_hash"), raw, err)) return false;
  out = hex_encode(raw);
  return true;
}

}  // namespace

// The results of `take` are ignored on purpose: after a failure the remaining calls do nothing,
// and the half-filled record is discarded at the single `err` test before the return.
Result<federation::KeyRecord, FederationError> pg_row_to_key_record(const PgRow& row) {
  federation::KeyRecord k;
  std::optional<FederationError> err;
  take_hash(row, k.original_content_hash, err);
  // Roles and evidence never fail the row: a value that cannot be read (the
  // column left out of the select included) is no roles and no evidence.
  if (auto r = row.opt_text_array("roles"); r && *r) k.roles = std::move(**r);
  // Read outside `take`, so a failure here leaves `err` empty and the required columns below are
  // still read. The getter's optional is moved over whole, while `roles` above needs a second test
  // because it unwraps the list inside.
  if (auto e = row.opt_json("attestation_evidence"); e) k.attestation_evidence = std::move(*e);
  take(row.text("key_id"), k.key_id, err);
  // The key stays base64 text and is not parsed here, so a row whose text is no valid key still
  // decodes. `decode_ed25519_public_key_b64` is the function that turns such text into bytes.
  take(row.text("pubkey_ed25519_base64"), k.pubkey_ed25519_base64, err);
  take(row.opt_text("pubkey_ml_dsa_65_base64"), k.pubkey_ml_dsa_65_base64, err);
  take(row.text("algorithm"), k.algorithm, err);
  take(row.text("identity_type"), k.identity_type, err);
  take(row.text("identity_ref"), k.identity_ref, err);
  take(row.time("valid_from"), k.valid_from, err);
  take(row.opt_time("valid_until"), k.valid_until, err);
  take(row.json("registration_envelope"), k.registration_envelope, err);
  take(row.text("scrub_signature_classical"), k.scrub_signature_classical, err);
  take(row.opt_text("scrub_signature_pqc"), k.scrub_signature_pqc, err);
  take(row.text("scrub_key_id"), k.scrub_key_id, err);
  take(row.time("scrub_timestamp"), k.scrub_timestamp, err);
  take(row.opt_time("pqc_completed_at"), k.pqc_completed_at, err);
  take(row.text("persist_row_hash"), k.persist_row_hash, err);
  if (err) return unexpected(std::move(*err));
  return k;
}

// Works in stages, because the two enum words and the grantor each need a check of their own
// between the column reads.
Result<federation::TrustRow, FederationError> pg_row_to_trust_row(const PgRow& row) {
  federation::TrustRow t;
  std::optional<FederationError> err;
  std::string type, relationship;
  std::optional<std::string> trusted_by;
  take(row.text("trust_type"), type, err);
  take(row.text("trust_relationship"), relationship, err);
  // Must come before the word lookups. After a failed read `type` or `relationship` is still
  // empty, and looking it up would report an unknown word in place of the column error.
  if (err) return unexpected(std::move(*err));
  const auto tt = federation::trust_type_from_name(type);
  if (!tt) return unexpected(FederationError::backend("unknown trust_type: " + type));
  const auto tr = federation::trust_relationship_from_name(relationship);
  if (!tr) return unexpected(FederationError::backend("unknown trust_relationship: " + relationship));
  t.trust_type = *tt;
  t.trust_relationship = *tr;
  // Read with the nullable getter although the record needs a value, so that NULL gets its own
  // message below and not the generic column error.
  take(row.opt_text("trusted_by"), trusted_by, err);
  // Tested before the NULL check, since a failed read also leaves `trusted_by` unset and would
  // otherwise be reported as NULL.
  if (err) return unexpected(std::move(*err));
  if (!trusted_by) {
    return unexpected(FederationError::backend("pg_row_to_trust_row: trusted_by IS NULL — filter contract violated"));
  }
  t.trusted_by = std::move(*trusted_by);
  take(row.text("key_id"), t.key_id, err);
  take(row.opt_text_array("trust_domains"), t.trust_domains, err);
  take(row.time("trusted_at"), t.trusted_at, err);
  take(row.opt_time("expires_at"), t.expires_at, err);
  if (err) return unexpected(std::move(*err));
  return t;
}

// The hash is read first, so when several columns are damaged it is the hash failure that gets
// reported. Reordering the calls changes which error a caller sees, not whether the row fails.
Result<federation::Revocation, FederationError> pg_row_to_revocation(const PgRow& row) {
  federation::Revocation r;
  std::optional<FederationError> err;
  take_hash(row, r.original_content_hash, err);
  // The select list casts this column to text under the same name, which is what lets the text
  // getter read it. A statement without that cast and alias would not match this read.
  take(row.text("revocation_id"), r.revocation_id, err);
  take(row.text("revoked_key_id"), r.revoked_key_id, err);
  take(row.text("revoking_key_id"), r.revoking_key_id, err);
  take(row.opt_text("reason"), r.reason, err);
  take(row.time("revoked_at"), r.revoked_at, err);
  take(row.time("effective_at"), r.effective_at, err);
  take(row.json("revocation_envelope"), r.revocation_envelope, err);
  take(row.text("scrub_signature_classical"), r.scrub_signature_classical, err);
  take(row.opt_text("scrub_signature_pqc"), r.scrub_signature_pqc, err);
  take(row.text("scrub_key_id"), r.scrub_key_id, err);
  take(row.time("scrub_timestamp"), r.scrub_timestamp, err);
  take(row.opt_time("pqc_completed_at"), r.pqc_completed_at, err);
  take(row.text("observed_region"), r.observed_region, err);
  take(row.text("persist_row_hash"), r.persist_row_hash, err);
  if (err) return unexpected(std::move(*err));
  return r;
}

// Mixes the two error styles: column failures collect in `err`, while content failures in the
// subject list and the admission rule return at once. Such an early return cannot hide an older
// column failure, because both blocks are entered only when `take` succeeded, which requires `err`
// to be empty.
Result<federation::Attestation, FederationError> pg_row_to_attestation(const PgRow& row) {
  federation::Attestation a;
  std::optional<FederationError> err;
  take_hash(row, a.original_content_hash, err);
  json::Value subjects;
  if (take(row.json("subject_key_ids"), subjects, err)) {
    if (!subjects.is_array()) return unexpected(FederationError::backend("subject_key_ids decode: expected a JSON array"));
    std::vector<std::string> ids;
    // One element that is not a string fails the whole row. Order and duplicates are kept as
    // stored, and an empty array gives an empty list.
    for (const json::Value& v : subjects.as_array()) {
      if (!v.is_string()) {
        return unexpected(FederationError::backend("subject_key_ids decode: expected an array of strings"));
      }
      ids.emplace_back(v.as_string());
    }
    a.subject_key_ids = std::move(ids);
  }
  // Read as 16 bits and narrowed only after the range test: cast directly, 256 would become rule 0
  // and -1 would become rule 255. NULL skips the block and leaves the record's field as
  // constructed.
  std::optional<std::int16_t> rule;
  if (take(row.opt_i16("withdraws_admission_rule"), rule, err) && rule) {
    // The record holds 8 bits; a value that does not fit is damage, not
    // something to truncate into another rule.
    if (*rule < 0 || *rule > 255) {
      return unexpected(FederationError::backend("withdraws_admission_rule out of range: " + std::to_string(*rule)));
    }
    a.withdraws_admission_rule = static_cast<std::uint8_t>(*rule);
  }
  take(row.text("attestation_id"), a.attestation_id, err);
  take(row.text("attesting_key_id"), a.attesting_key_id, err);
  take(row.text("attested_key_id"), a.attested_key_id, err);
  take(row.text("attestation_type"), a.attestation_type, err);
  // Relies on the `weight::float8` cast in the select list, since the getter reads a double.
  take(row.opt_f64("weight"), a.weight, err);
  take(row.time("asserted_at"), a.asserted_at, err);
  take(row.opt_time("expires_at"), a.expires_at, err);
  take(row.json("attestation_envelope"), a.attestation_envelope, err);
  take(row.text("scrub_signature_classical"), a.scrub_signature_classical, err);
  take(row.opt_text("scrub_signature_pqc"), a.scrub_signature_pqc, err);
  take(row.text("scrub_key_id"), a.scrub_key_id, err);
  take(row.time("scrub_timestamp"), a.scrub_timestamp, err);
  take(row.opt_time("pqc_completed_at"), a.pqc_completed_at, err);
  take(row.text("persist_row_hash"), a.persist_row_hash, err);
  take(row.text("cohort_scope"), a.cohort_scope, err);
  take(row.text("tier"), a.tier, err);
  take(row.opt_time("promoted_at"), a.promoted_at, err);
  if (err) return unexpected(std::move(*err));
  return a;
}

Result<federation::IdentityOccurrence, FederationError> pg_row_to_identity_occurrence(const PgRow& row) {
  federation::IdentityOccurrence o;
  std::optional<FederationError> err;
  // Both halves are held in locals because the record stores them as one pair, which can only be
  // built once both reads are known to have worked.
  std::optional<std::string> x25519, ml_kem;
  take(row.text("identity_key_id"), o.identity_key_id, err);
  take(row.text("occurrence_key_id"), o.occurrence_key_id, err);
  take(row.text("device_class"), o.device_class, err);
  take(row.opt_text("hardware_attestation"), o.hardware_attestation, err);
  take(row.time("asserted_at"), o.asserted_at, err);
  take(row.opt_time("valid_until"), o.valid_until, err);
  take(row.text("persist_row_hash"), o.persist_row_hash, err);
  take(row.opt_text("pubkey_x25519_base64"), x25519, err);
  take(row.opt_text("pubkey_ml_kem_768_base64"), ml_kem, err);
  if (err) return unexpected(std::move(*err));
  // With only one of the two columns set, the row still decodes and the record simply carries no
  // encryption keys; the lone key is dropped without an error.
  if (x25519 && ml_kem) o.encryption_pubkeys = federation::EncryptionPubkeys{std::move(*x25519), std::move(*ml_kem)};
  return o;
}

Result<federation::IdentityOccurrenceRevocation, FederationError> pg_row_to_identity_occurrence_revocation(
    const PgRow& row) {
  federation::IdentityOccurrenceRevocation r;
  std::optional<FederationError> err;
  take(row.text("identity_key_id"), r.identity_key_id, err);
  take(row.text("occurrence_key_id"), r.occurrence_key_id, err);
  take(row.time("revoked_at"), r.revoked_at, err);
  take(row.time("effective_at"), r.effective_at, err);
  take(row.opt_text("reason"), r.reason, err);
  // `decode_witness_set` knows nothing of `err`, so the columns read so far are settled here.
  // Without this test a witness failure could replace an earlier column's error.
  if (err) return unexpected(std::move(*err));
  // The witness set fails at its own column, before the row hash is read.
  auto witnesses = decode_witness_set(row);
  if (!witnesses) return unexpected(std::move(witnesses.error()));
  r.witness_set = std::move(*witnesses);
  // `err` is known to be empty at this point, so this read really takes place; it needs its own
  // test below.
  take(row.text("persist_row_hash"), r.persist_row_hash, err);
  if (err) return unexpected(std::move(*err));
  return r;
}

Result<federation::HardCaseEvent, FederationError> pg_row_to_hard_case_event(const PgRow& row) {
  federation::HardCaseEvent e;
  std::optional<FederationError> err;
  take(row.text("event_id"), e.event_id, err);
  take(row.text("kind"), e.kind, err);
  take(row.opt_text("target_key_id"), e.target_key_id, err);
  take(row.opt_text("subject_key_id"), e.subject_key_id, err);
  // Required as a column but not inspected: whatever JSON value is stored is passed on, with no
  // demand that it be an object.
  take(row.json("detail"), e.detail, err);
  take(row.time("emitted_at"), e.emitted_at, err);
  if (err) return unexpected(std::move(*err));
  return e;
}

Result<federation::BlackholeRecord, FederationError> pg_row_to_blackhole_record(const PgRow& row) {
  federation::BlackholeRecord r;
  std::optional<FederationError> err;
  // The getter yields a signed count and the record holds an unsigned one, so the value waits here
  // until its sign is checked. A stored -5 becomes 0, where a bare cast would give 2^64 - 5.
  std::int64_t hits = 0;
  take(row.bytes("identity_hash"), r.identity_hash, err);
  take(row.opt_time("until"), r.until, err);
  take(row.opt_text("reason"), r.reason, err);
  take(row.time("added_at"), r.added_at, err);
  take(row.i64("hits"), hits, err);
  take(row.text("persist_row_hash"), r.persist_row_hash, err);
  if (err) return unexpected(std::move(*err));
  // A count below zero is damage; it is listed as no hits rather than
  // failing the whole list (or wrapping to a huge count).
  r.hits = hits < 0 ? 0 : static_cast<std::uint64_t>(hits);
  return r;
}

// Checks run from cheap to strict: base64, then length, then curve point. Failures are plain
// strings and not `FederationError`, so the caller chooses how to wrap them.
Result<std::array<std::uint8_t, 32>, std::string> decode_ed25519_public_key_b64(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw) return unexpected("public_key_base64 decode: " + raw.error().message);
  // Has to precede the copy below, which writes as many bytes as were decoded into a fixed array
  // of 32. In padded base64 a 32-byte key takes 44 characters.
  if (raw->size() != 32) {
    return unexpected("public_key_base64 wrong length: got " + std::to_string(raw->size()) + ", expected 32");
  }
  // Not every 32-byte string encodes a point on the curve, so the right length alone is not enough
  // for a key.
  if (!crypto::ed25519_point_decodes(*raw)) return unexpected(std::string("public_key parse: not a valid Ed25519 point"));
  std::array<std::uint8_t, 32> key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace orvim::persist::store::postgres
