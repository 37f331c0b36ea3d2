// Row decoders of the directory tables; see rows.hpp.
#include "persist/store/sqlite/directory/rows.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"

namespace orvim::persist::store::sqlite::directory {

namespace {

// Returns from the enclosing function on a failed read, so it only fits functions whose result
// takes a RowError; the field is assigned only after a successful read. The do/while makes it one
// statement, usable under an unbraced if.
#define TRY_SET(field, expr)                          \
  do {                                                \
    auto _v = (expr);                                 \
    if (!_v) return unexpected(RowError{_v.error()}); \
    field = std::move(*_v);                           \
  } while (0)

}  // namespace

// Decodes the current row without stepping or resetting the statement. The first read that fails
// ends the decode, so the order of the reads decides which error a row with several damaged
// columns reports: a bad valid_from is reported ahead of an unreadable key_id.
Result<federation::KeyRecord, RowError> row_to_key_record(const Statement& s) {
  Row r(s);
  federation::KeyRecord k;
  TRY_SET(k.registration_envelope, r.json_strict("registration_envelope"));
  // The column holds raw bytes and the record holds hex text: the 32 bytes that add_peer_record
  // binds correspond to a field of 64 characters.
  TRY_SET(k.original_content_hash, r.blob_hex("original_content_hash"));
  TRY_SET(k.valid_from, r.time("valid_from"));
  TRY_SET(k.valid_until, r.opt_time("valid_until"));
  TRY_SET(k.scrub_timestamp, r.time("scrub_timestamp"));
  TRY_SET(k.pqc_completed_at, r.opt_time("pqc_completed_at"));
  // Roles are all or nothing, and a bad value does not fail the row: for ["a", 3] the number stops
  // the loop and "a" is dropped too, leaving k.roles as it was constructed.
  if (auto roles = r.json_lenient("roles"); roles && roles->is_array()) {
    std::vector<std::string> out;
    bool ok = true;
    for (const auto& v : roles->as_array()) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      out.push_back(v.as_string());
    }
    if (ok) k.roles = std::move(out);
  }
  // Assigned without TRY_SET, so this column has no error return here.
  k.attestation_evidence = r.json_lenient("attestation_evidence");
  TRY_SET(k.key_id, r.text("key_id"));
  TRY_SET(k.pubkey_ed25519_base64, r.text("pubkey_ed25519_base64"));
  TRY_SET(k.pubkey_ml_dsa_65_base64, r.opt_text("pubkey_ml_dsa_65_base64"));
  TRY_SET(k.algorithm, r.text("algorithm"));
  TRY_SET(k.identity_type, r.text("identity_type"));
  TRY_SET(k.identity_ref, r.text("identity_ref"));
  TRY_SET(k.scrub_signature_classical, r.text("scrub_signature_classical"));
  TRY_SET(k.scrub_signature_pqc, r.opt_text("scrub_signature_pqc"));
  TRY_SET(k.scrub_key_id, r.text("scrub_key_id"));
  // The stored hash is copied, not recomputed, so a row that no longer matches its hash still
  // decodes.
  TRY_SET(k.persist_row_hash, r.text("persist_row_hash"));
  return k;
}

Result<federation::Attestation, RowError> row_to_attestation(const Statement& s) {
  Row r(s);
  federation::Attestation a;
  TRY_SET(a.attestation_envelope, r.json_strict("attestation_envelope"));
  TRY_SET(a.original_content_hash, r.blob_hex("original_content_hash"));
  TRY_SET(a.asserted_at, r.time("asserted_at"));
  TRY_SET(a.expires_at, r.opt_time("expires_at"));
  TRY_SET(a.scrub_timestamp, r.time("scrub_timestamp"));
  TRY_SET(a.pqc_completed_at, r.opt_time("pqc_completed_at"));
  {
    // Unlike roles above, this list is strict: a value that is not an array, or one element that
    // is not a string, fails the whole row. An empty array is accepted and gives an empty list.
    auto v = r.json_strict("subject_key_ids");
    if (!v) return unexpected(RowError{v.error()});
    std::vector<std::string> ids;
    if (!v->is_array()) return unexpected(RowError{Row::conversion("Text", *r.index("subject_key_ids"), "invalid type: expected a sequence")});
    for (const auto& e : v->as_array()) {
      if (!e.is_string())
        return unexpected(RowError{Row::conversion("Text", *r.index("subject_key_ids"), "invalid type: expected a string")});
      ids.push_back(e.as_string());
    }
    a.subject_key_ids = std::move(ids);
  }
  {
    auto v = r.opt_int("withdraws_admission_rule");
    if (!v) return unexpected(RowError{v.error()});
    // Only the low eight bits are kept, so a stored 258 reads as 2. An absent value leaves the
    // field untouched.
    if (*v) a.withdraws_admission_rule = static_cast<std::uint8_t>(**v & 0xff);
  }
  TRY_SET(a.attestation_id, r.text("attestation_id"));
  TRY_SET(a.attesting_key_id, r.text("attesting_key_id"));
  TRY_SET(a.attested_key_id, r.text("attested_key_id"));
  TRY_SET(a.attestation_type, r.text("attestation_type"));
  TRY_SET(a.weight, r.opt_real("weight"));
  TRY_SET(a.scrub_signature_classical, r.text("scrub_signature_classical"));
  TRY_SET(a.scrub_signature_pqc, r.opt_text("scrub_signature_pqc"));
  TRY_SET(a.scrub_key_id, r.text("scrub_key_id"));
  TRY_SET(a.persist_row_hash, r.text("persist_row_hash"));
  TRY_SET(a.cohort_scope, r.text("cohort_scope"));
  TRY_SET(a.tier, r.text("tier"));
  // Read last, so an unreadable tier or cohort_scope is reported before a damaged promotion time.
  TRY_SET(a.promoted_at, r.opt_time("promoted_at"));
  return a;
}

// No column is read leniently here: the caller gets either a complete revocation or the first
// error.
Result<federation::Revocation, RowError> row_to_revocation(const Statement& s) {
  Row r(s);
  federation::Revocation v;
  TRY_SET(v.revocation_envelope, r.json_strict("revocation_envelope"));
  TRY_SET(v.original_content_hash, r.blob_hex("original_content_hash"));
  TRY_SET(v.revoked_at, r.time("revoked_at"));
  TRY_SET(v.effective_at, r.time("effective_at"));
  TRY_SET(v.scrub_timestamp, r.time("scrub_timestamp"));
  TRY_SET(v.pqc_completed_at, r.opt_time("pqc_completed_at"));
  TRY_SET(v.observed_region, r.text("observed_region"));
  TRY_SET(v.revocation_id, r.text("revocation_id"));
  TRY_SET(v.revoked_key_id, r.text("revoked_key_id"));
  TRY_SET(v.revoking_key_id, r.text("revoking_key_id"));
  TRY_SET(v.reason, r.opt_text("reason"));
  TRY_SET(v.scrub_signature_classical, r.text("scrub_signature_classical"));
  TRY_SET(v.scrub_signature_pqc, r.opt_text("scrub_signature_pqc"));
  TRY_SET(v.scrub_key_id, r.text("scrub_key_id"));
  TRY_SET(v.persist_row_hash, r.text("persist_row_hash"));
  return v;
}

}  // namespace orvim::persist::store::sqlite::directory
