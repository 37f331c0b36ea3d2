// What the Postgres directory bodies share: the checkout, the error wording
// of a failed statement, list decoding and the store's time precision.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/postgres/backend.hpp"

namespace orvim::persist::store::postgres::detail {

// A session for one operation, or `Backend` "backend: pool get (after 4
// attempts): {}" (the store error's display inside the directory's).
inline federation::DirResult<PooledClient> checkout(PostgresBackend& backend) {
  auto c = pg_acquire_client(backend.pool());
  if (!c) return unexpected(federation::FederationError::backend(c.error().message()));
  return std::move(*c);
}

// "backend: {context}: {client text}".
inline federation::FederationError be(std::string_view context, const PgError& e) {
  return federation::FederationError::backend(context, e.message);
}

// An insert refused by a foreign key (SQLSTATE 23503) is the caller's
// fault: `InvalidArgument` "FK constraint violated on {kind} insert: {}";
// anything else, a duplicate key included, is `Backend` "insert {kind}: {}".
inline federation::FederationError pg_insert_error(std::string_view kind, const PgError& e) {
  // The server's primary message when it reported the refusal: the DETAIL
  // line would repeat the offending key values into the error text.
  const std::string& text = e.primary ? *e.primary : e.message;
  if (e.is_foreign_key()) {
    return federation::FederationError::invalid_argument("FK constraint violated on " + std::string(kind) +
                                                         " insert: " + text);
  }
  return federation::FederationError::backend("insert " + std::string(kind), text);
}

// A refused reference: the server's foreign-key code, or "foreign key" in
// its primary message. The DETAIL line is not searched: it repeats the
// caller's key values, which must not decide what kind of refusal this is.
inline bool refused_reference(const PgError& e) {
  const std::string& text = e.primary ? *e.primary : e.message;
  return e.is_foreign_key() || text.find("foreign key") != std::string::npos;
}

// The inserts of signed directory records (attestations, revocations,
// occurrences, families, communities): a refused reference is
// `InvalidArgument` "FK constraint violated on {kind} insert: {}", anything
// else `Backend` "insert {kind}: {}". Both carry the client's whole text,
// its DETAIL line included, which names the missing or repeated key.
inline federation::FederationError record_insert_error(std::string_view kind, const PgError& e) {
  if (refused_reference(e)) {
    return federation::FederationError::invalid_argument("FK constraint violated on " + std::string(kind) +
                                                         " insert: " + e.message);
  }
  return be("insert " + std::string(kind), e);
}

// The key row of `k` (`digest` its decoded content hash), or nothing when
// the key id is already stored: the primary key decides between two writers.
// Prepared once per session: registration is a hot write.
inline Result<PgResult, PgError> insert_key_row(PgConnection& c, const federation::KeyRecord& k, const Bytes& digest) {
  return c.exec_cached(
      "INSERT INTO rododazaz.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
      "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash, roles, attestation_evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
      "$14, $15, $16, $17, $18) ON CONFLICT (key_id) DO NOTHING",
      {PgParam::text(k.key_id), PgParam::text(k.pubkey_ed25519_base64), PgParam::opt_text(k.pubkey_ml_dsa_65_base64),
       PgParam::text(k.algorithm), PgParam::text(k.identity_type), PgParam::text(k.identity_ref),
       PgParam::time(k.valid_from), PgParam::opt_time(k.valid_until), PgParam::json(k.registration_envelope),
       PgParam::bytes(digest), PgParam::text(k.scrub_signature_classical), PgParam::opt_text(k.scrub_signature_pqc),
       PgParam::text(k.scrub_key_id), PgParam::time(k.scrub_timestamp), PgParam::opt_time(k.pqc_completed_at),
       PgParam::text(k.persist_row_hash), k.roles.empty() ? PgParam::null() : PgParam::text_array(k.roles),
       PgParam::opt_json(k.attestation_evidence)});
}

// Every row of `rows` decoded by `decode`; the first bad row fails the list.
template <class T, class F>
federation::DirResult<std::vector<T>> decode_all(const PgResult& rows, F decode) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) {
    auto v = decode(rows.row(i));
    if (!v) return unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

template <class T, class F>
federation::DirResult<std::vector<T>> query_list(PostgresBackend& backend, std::string_view context,
                                                 const std::string& sql, const std::vector<PgParam>& params, F decode) {
  auto client = checkout(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto rows = (*client)->exec(sql, params);
  if (!rows) return unexpected(be(context, rows.error()));
  return decode_all<T>(*rows, decode);
}

// Postgres keeps times to the microsecond. A record's times are brought to
// that precision (truncated) before its row hash is computed, so the stored
// row and its hash describe the same times; finer digits would otherwise be
// dropped by the bind after the hash was taken.
inline void to_micros(UtcTime& t) { t.nanos -= t.nanos % 1000; }
inline void to_micros(std::optional<UtcTime>& t) {
  if (t) to_micros(*t);
}
inline UtcTime now_micros() {
  UtcTime t = utc_now();
  to_micros(t);
  return t;
}

// Canonical hyphenated UUID text (either letter case): the only ids a UUID
// column can hold.
inline bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    const char c = s[i];
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The rows still waiting for their post-quantum half, oldest first: `sql`
// selects the id as `id_column`, the envelope as `envelope_column` and
// `scrub_signature_classical`, with `$1` the limit (a negative limit lists
// every pending row, as on SQLite).
inline federation::DirResult<std::vector<federation::HybridPendingRow>> pending_rows(
    PostgresBackend& backend, std::string_view context, const std::string& sql, const char* id_column,
    const char* envelope_column, std::int64_t limit) {
  using federation::FederationError;
  return query_list<federation::HybridPendingRow>(
      backend, context, sql, {limit < 0 ? PgParam::null() : PgParam::i64(limit)},
      [&](const PgRow& row) -> federation::DirResult<federation::HybridPendingRow> {
        auto id = row.text(id_column);
        if (!id) return unexpected(FederationError::backend(id.error()));
        auto envelope = row.json(envelope_column);
        if (!envelope) return unexpected(FederationError::backend(envelope.error()));
        auto sig = row.text("scrub_signature_classical");
        if (!sig) return unexpected(FederationError::backend(sig.error()));
        return federation::HybridPendingRow{std::move(*id), std::move(*envelope), std::move(*sig)};
      });
}

// The post-quantum completion of a stored revocation or attestation `rec`
// (read by the caller on `c`) in `table`, keyed by the UUID `id_column`: refuses a
// complete row, sets the signature and the completion time, re-hashes, and
// writes with the compare-and-set "pqc_completed_at IS NULL".
template <class Record>
federation::DirResult<void> complete_pqc(PgConnection& c, std::string_view operation, std::string_view table,
                                         std::string_view id_column, std::string_view id,
                                         std::string_view scrub_signature_pqc, Record rec) {
  using federation::FederationError;
  const std::string row = std::string(table) + " row " + std::string(id);
  if (rec.scrub_signature_pqc && rec.pqc_completed_at) {
    return unexpected(FederationError::conflict(row + " is already PQC-complete"));
  }
  rec.scrub_signature_pqc = std::string(scrub_signature_pqc);
  rec.pqc_completed_at = now_micros();
  rec.persist_row_hash = rec.compute_persist_row_hash();
  auto n = c.exec("UPDATE rododazaz." + std::string(table) +
                      " SET scrub_signature_pqc = $1, pqc_completed_at = $2, persist_row_hash = $3 WHERE " +
                      std::string(id_column) + " = $4::uuid AND pqc_completed_at IS NULL",
                  {PgParam::text(scrub_signature_pqc), PgParam::time(*rec.pqc_completed_at),
                   PgParam::text(rec.persist_row_hash), PgParam::text(id)});
  if (!n) return unexpected(be(operation, n.error()));
  if (n->affected() == 0) return unexpected(FederationError::conflict(row + " was concurrently completed"));
  return {};
}

// A signed record's envelope must hash to its declared content hash and
// carry a valid signature of `signer`, which must be usable now. A row
// without its post-quantum signature is hybrid-pending and passes on its
// Ed25519 half; a present post-quantum signature must verify. `what` names
// the record kind in the refusal texts ("registration", "revocation").
// Without `keep_keys` the signer's keys are decoded for this check only (a
// key checking its own registration).
federation::DirResult<void> verify_signed_content(federation::FederationDirectory& dir, std::string_view what,
                                                  const json::Value& envelope, std::string_view original_content_hash,
                                                  std::string_view signature_classical,
                                                  const std::optional<std::string>& signature_pqc,
                                                  const federation::KeyRecord& signer, bool keep_keys = true);

}  // namespace orvim::persist::store::postgres::detail
