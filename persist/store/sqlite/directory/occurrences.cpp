// Identity occurrences and their revocations on the SQLite directory (see
// sqlite_directory.hpp for the frame rules).
#include "base/record.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::EncryptionPubkeys;
using federation::FederationError;
using federation::IdentityOccurrence;
using federation::IdentityOccurrenceRevocation;

namespace {

// Shared by both occurrence reads. The decoder asks for columns by name, so their order here is
// free, but a name it fetches must not be dropped.
constexpr std::string_view kOccurrenceColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";

// Used by both inserts in this file. A broken foreign key is the caller's bad argument; another
// failure, such as a duplicate primary key, is a backend error. SQLite's message is kept in either
// case.
FederationError insert_error(std::string_view label, const SqliteError& e) {
  if (e.message.find("FOREIGN KEY") != std::string::npos) {
    return FederationError::invalid_argument("FK constraint violated on " + std::string(label) + " insert: " +
                                             e.message);
  }
  return FederationError::backend("insert " + std::string(label), e.message);
}

// Declares var in the enclosing scope as the whole Result, so the value is read as *var, and an
// optional column's content as **var. It expands to two statements and so cannot be the body of an
// if without braces.
#define TRY_COL(var, expr)                         \
  auto var = (expr);                               \
  if (!var) return unexpected(std::move(var.error()))

Result<IdentityOccurrence, std::string> row_to_occurrence(const Statement& s) {
  Row r(s);
  IdentityOccurrence o;
  // Fetch order: the times, the key pair, then the plain texts.
  TRY_COL(asserted, r.time("asserted_at"));
  TRY_COL(until, r.opt_time("valid_until"));
  TRY_COL(x25519, r.opt_text("pubkey_x25519_base64"));
  TRY_COL(mlkem, r.opt_text("pubkey_ml_kem_768_base64"));
  TRY_COL(identity, r.text("identity_key_id"));
  TRY_COL(occurrence, r.text("occurrence_key_id"));
  TRY_COL(device, r.text("device_class"));
  TRY_COL(attestation, r.opt_text("hardware_attestation"));
  TRY_COL(hash, r.text("persist_row_hash"));
  // The record is filled only after each column has been read, so a failing column returns its
  // error before anything is moved.
  o.identity_key_id = std::move(*identity);
  o.occurrence_key_id = std::move(*occurrence);
  o.device_class = std::move(*device);
  o.hardware_attestation = std::move(*attestation);
  o.asserted_at = *asserted;
  o.valid_until = *until;
  o.persist_row_hash = std::move(*hash);
  // The two keys count only as a pair. A row with just one of them decodes with no
  // encryption_pubkeys and raises no error.
  if (*x25519 && *mlkem) o.encryption_pubkeys = EncryptionPubkeys{std::move(**x25519), std::move(**mlkem)};
  return o;
}

Result<IdentityOccurrenceRevocation, std::string> row_to_occurrence_revocation(const Statement& s) {
  Row r(s);
  IdentityOccurrenceRevocation v;
  // The order of the membership revocations: times, the witness text, the
  // keys and reason, then the witness list parsed, then the hash.
  TRY_COL(revoked, r.time("revoked_at"));
  TRY_COL(effective, r.time("effective_at"));
  // Only the text is fetched here. It is parsed after the keys and the reason, so an error in one
  // of those is reported ahead of a malformed witness list.
  TRY_COL(witnesses, r.text("witness_set"));
  TRY_COL(identity, r.text("identity_key_id"));
  TRY_COL(occurrence, r.text("occurrence_key_id"));
  TRY_COL(reason, r.opt_text("reason"));
  auto ws = json::read_record<std::vector<std::string>>(*witnesses);
  // A parse failure is reported as a conversion error of the witness_set column. The index is used
  // unchecked because the same column was already fetched by name above.
  if (!ws) return unexpected(Row::conversion("Text", *r.index("witness_set"), ws.error().text()));
  v.witness_set = std::move(*ws);
  TRY_COL(hash, r.text("persist_row_hash"));
  v.identity_key_id = std::move(*identity);
  v.occurrence_key_id = std::move(*occurrence);
  v.revoked_at = *revoked;
  v.effective_at = *effective;
  v.reason = std::move(*reason);
  v.persist_row_hash = std::move(*hash);
  return v;
}

#undef TRY_COL

}  // namespace

// Refuses a bad device class or key before touching the database, then inserts a copy that carries
// a freshly computed hash.
DirResult<void> SqliteDirectory::put_identity_occurrence(const IdentityOccurrence& in) {
  if (auto ok = federation::check_device_class(in.device_class); !ok) return ok;
  // Keys are optional, but when given both must pass. The sizes are the raw public key lengths in
  // bytes, 32 for X25519 and 1184 for ML-KEM-768, not the lengths of the base64 text.
  if (in.encryption_pubkeys) {
    if (auto ok = federation::check_encryption_pubkey("x25519_base64", in.encryption_pubkeys->x25519_base64, 32); !ok)
      return ok;
    if (auto ok = federation::check_encryption_pubkey("ml_kem_768_base64", in.encryption_pubkeys->ml_kem_768_base64,
                                                      1184);
        !ok)
      return ok;
  }
  IdentityOccurrence o = in;
  // Overwrites any hash the caller supplied, so the stored one is computed from the record by this
  // code.
  o.persist_row_hash = o.compute_persist_row_hash();
  // Both are set or neither is, which matches the decoder's rule that a lone key counts as none.
  std::optional<std::string> x25519, mlkem;
  if (o.encryption_pubkeys) {
    x25519 = o.encryption_pubkeys->x25519_base64;
    mlkem = o.encryption_pubkeys->ml_kem_768_base64;
  }
  // A binding is written once: the primary key refuses a second one for the
  // same (identity, occurrence) pair, identical or not, as a backend error.
  // A stored binding is never rewritten; it ends only by its revocation.
  auto conn = conn_->lock();
  // Values bind by position, so the column list, the placeholders and the arguments must change
  // together.
  auto n = conn->execute(
      "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
      "hardware_attestation, asserted_at, valid_until, persist_row_hash, pubkey_x25519_base64, "
      "pubkey_ml_kem_768_base64) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      o.identity_key_id, o.occurrence_key_id, o.device_class, o.hardware_attestation,
      format_column_time(o.asserted_at), opt_time_text(o.valid_until), o.persist_row_hash, x25519, mlkem);
  if (!n) return unexpected(insert_error("identity_occurrence", n.error()));
  return {};
}

// Expired and revoked bindings are listed too. A caller that needs the live ones must check
// valid_until and combine this with list_identity_occurrence_revocations_for. The primary key
// allows an occurrence once per identity, so the order has no ties.
DirResult<std::vector<IdentityOccurrence>> SqliteDirectory::list_identity_occurrences_for(std::string_view key) {
  return collect_rows<IdentityOccurrence>(*conn_, "list_identity_occurrences_for",
                                         "SELECT " + std::string(kOccurrenceColumns) +
                                             " FROM federation_identity_occurrences WHERE identity_key_id = ?1 "
                                             "ORDER BY occurrence_key_id ASC",
                                         row_to_occurrence, key);
}

// Neither valid_until nor the revocations table is consulted, so the binding returned may have
// expired or been revoked. When two identities were asserted at the same time, the smaller
// identity_key_id wins: "a" answers before "b".
DirResult<std::optional<IdentityOccurrence>> SqliteDirectory::lookup_identity_for_occurrence(std::string_view key) {
  // Several identities may name one occurrence key; the earliest-asserted
  // binding answers, so the answer does not depend on storage order.
  auto rows = collect_rows<IdentityOccurrence>(*conn_, "lookup_identity_for_occurrence",
                                              "SELECT " + std::string(kOccurrenceColumns) +
                                                  " FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 "
                                                  "ORDER BY asserted_at ASC, identity_key_id ASC LIMIT 1",
                                              row_to_occurrence, key);
  if (!rows) return unexpected(rows.error());
  // No binding is a successful, empty answer, which callers can tell apart from a failed read.
  if (rows->empty()) return std::optional<IdentityOccurrence>();
  return std::optional<IdentityOccurrence>(std::move(rows->front()));
}

// Adds a row to the revocations table and leaves the occurrence's own row as it is, so readers
// have to consult both.
DirResult<void> SqliteDirectory::put_identity_occurrence_revocation(const IdentityOccurrenceRevocation& in) {
  IdentityOccurrenceRevocation r = in;
  r.persist_row_hash = r.compute_persist_row_hash();
  // The witnesses are stored as one JSON array in a text column, keeping their order and any
  // repeats: a and b become ["a","b"], and no witnesses become []. The decoder parses this same
  // form back.
  json::Array ws;
  for (const auto& w : r.witness_set) ws.push_back(json::Value::string(w));
  auto conn = conn_->lock();
  auto n = conn->execute(
      "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
      "effective_at, reason, witness_set, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      r.identity_key_id, r.occurrence_key_id, format_column_time(r.revoked_at), format_column_time(r.effective_at),
      r.reason, json::to_compact_string(json::Value::array(std::move(ws))), r.persist_row_hash);
  if (!n) return unexpected(insert_error("identity_occurrence_revocation", n.error()));
  return {};
}

// Rows are ordered by occurrence key, not by time, and are not filtered by effective_at. A
// revocation that takes effect later is already listed, so the caller must compare that time with
// its own clock.
DirResult<std::vector<IdentityOccurrenceRevocation>> SqliteDirectory::list_identity_occurrence_revocations_for(
    std::string_view key) {
  return collect_rows<IdentityOccurrenceRevocation>(
      *conn_, "list_identity_occurrence_revocations_for",
      "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash "
      "FROM federation_identity_occurrence_revocations WHERE identity_key_id = ?1 ORDER BY occurrence_key_id ASC",
      row_to_occurrence_revocation, key);
}

}  // namespace orvim::persist::store::sqlite::directory
