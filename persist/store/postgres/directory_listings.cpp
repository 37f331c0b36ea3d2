// Paged listings of attestations, revocations and keys on Postgres: the
// same pages as the SQLite directory's (newest first, keyset cursors over
// (time, id) continuing strictly after the cursor, 1 to 10000 rows; the
// caller's read scope narrows attestations only: keys and revocations are
// the directory's public face, which any caller can look up by id anyway).
//
// Query shape: "SELECT {columns} FROM {table} WHERE {conditions} ORDER BY
// {time} DESC, {id} DESC LIMIT $n", conditions in a fixed order (filter,
// read scope, cursor), placeholders numbered in the order their values are
// bound. Text ids sort in the database's collation (the cursor comparison
// uses the same one, so pages never overlap). Attestation and revocation
// ids are UUIDs, but a cursor's id is compared with their text form: any
// text is a place in that order, and the text of a UUID sorts as the UUID
// does, so a hand-made cursor pages as it does on SQLite.
#include "persist/federation/listing_page.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows.hpp"
#include "persist/store/scope_bind/scope_bind.hpp"

namespace orvim::persist::store::postgres {

namespace {

using federation::CallerScope;
using federation::ReadError;
using federation::ReadErrorKind;

struct Query {
  std::vector<std::string> conditions;
  std::vector<PgParam> binds;

  std::string next(PgParam v) {
    binds.push_back(std::move(v));
    return "$" + std::to_string(binds.size());
  }
  std::string where() const {
    if (conditions.empty()) return "";
    std::string w = "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) w += (i ? " AND " : "") + conditions[i];
    return w;
  }
};

ReadError backend(std::string_view context, std::string_view detail) {
  return ReadError{ReadErrorKind::Backend, std::string(context) + ": " + std::string(detail)};
}

// The caller's read scope over a cohort expression and a target expression,
// numbered after the values bound so far.
std::string scope_clause(Query& q, const CallerScope& scope, const std::string& cohort, const std::string& target) {
  auto clause = scope_bind::postgres_scope_clause(scope, cohort, target, q.binds.size());
  for (auto& p : clause.params) q.binds.push_back(std::move(p));
  return clause.text;
}



// "strictly after the cursor" in newest-first order.
std::string before(Query& q, const char* time_column, UtcTime t, const std::string& id_expr, PgParam id) {
  const std::string a = q.next(PgParam::time(t));
  const std::string b = q.next(std::move(id));
  return std::string("(") + time_column + " < " + a + " OR (" + time_column + " = " + a + " AND " + id_expr + " < " +
         b + "))";
}

// The listing's session, taken before its cursor is checked: with the pool
// exhausted or the server away, that is the failure the caller sees.
Result<PooledClient, ReadError> session(PostgresBackend& pg) {
  auto client = pg_acquire_client(pg.pool());
  if (!client) return unexpected(backend("pool", client.error().message()));
  return std::move(*client);
}

template <class T, class Client, class Decode>
Result<std::vector<T>, ReadError> run_on(Client& client, std::string_view context, std::string_view row_label,
                                         const std::string& sql, const Query& q, Decode decode) {
  auto rows = client->exec(sql, q.binds);
  if (!rows) return unexpected(backend(context, rows.error().message));
  std::vector<T> out;
  for (int i = 0; i < rows->rows(); ++i) {
    auto rec = decode(rows->row(i));
    if (!rec) return unexpected(backend(row_label, rec.error().message));
    out.push_back(std::move(*rec));
  }
  return out;
}

template <class T, class Decode>
Result<std::vector<T>, ReadError> run(PostgresBackend& pg, std::string_view context, std::string_view row_label,
                                      const std::string& sql, const Query& q, Decode decode) {
  auto client = session(pg);
  if (!client) return unexpected(std::move(client.error()));
  return run_on<T>(*client, context, row_label, sql, q, decode);
}

}  // namespace

Result<std::string, ReadError> PostgresDirectory::list_attestations_page(
    const federation::AttestationFilter& f, const std::optional<federation::AttestationCursor>& cursor,
    std::int64_t limit, const CallerScope& scope, std::string_view listing) {
  if (auto ok = federation::check_page_limit(limit); !ok) return unexpected(ok.error());
  auto client = session(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  Query q;
  if (f.attesting_key_id) q.conditions.push_back("attesting_key_id = " + q.next(PgParam::text(*f.attesting_key_id)));
  if (f.attested_key_id) q.conditions.push_back("attested_key_id = " + q.next(PgParam::text(*f.attested_key_id)));
  if (f.attestation_type) q.conditions.push_back("attestation_type = " + q.next(PgParam::text(*f.attestation_type)));
  if (f.pqc_completed) {
    q.conditions.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  if (f.dimension_prefixes && !f.dimension_prefixes->empty()) {
    std::string ors;
    for (const auto& p : *f.dimension_prefixes) {
      ors += (ors.empty() ? "" : " OR ") + std::string("attestation_envelope->>'dimension' LIKE ") +
             q.next(PgParam::text(federation::like_prefix_pattern(p))) + " ESCAPE '\\'";
    }
    q.conditions.push_back("(" + ors + ")");
  }
  if (f.valid_at) {
    const std::string p = q.next(PgParam::time(*f.valid_at));
    q.conditions.push_back("(asserted_at <= " + p + " AND (expires_at IS NULL OR expires_at > " + p + "))");
  }
  if (f.confidence_floor) {
    q.conditions.push_back("(weight IS NOT NULL AND weight >= " + q.next(PgParam::f64(*f.confidence_floor)) +
                           "::float8)");
  }
  if (f.subject_key_id) {
    q.conditions.push_back("subject_key_ids @> jsonb_build_array(" + q.next(PgParam::text(*f.subject_key_id)) +
                           "::text)");
  }
  q.conditions.push_back(scope_clause(q, scope, "cohort_scope", "attested_key_id"));
  // Local-tier drafts are written at the "self" scope, so the read scope
  // alone decides who sees them; no tier condition is added.
  if (cursor) {
    if (auto ok = federation::check_cursor_version("AttestationCursor", cursor->version,
                                                                federation::kCursorTailPostgres); !ok) return unexpected(ok.error());
    q.conditions.push_back(before(q, "asserted_at", cursor->last_asserted_at, "attestation_id::text",
                                  PgParam::text(cursor->last_attestation_id)));
  }
  const std::string lim = q.next(PgParam::i64(limit));
  const std::string sql = std::string("SELECT ") + kPgAttestationColumns + " FROM rododazaz.federation_attestations " +
                          q.where() + " ORDER BY asserted_at DESC, attestation_id DESC LIMIT " + lim;
  auto rows = run_on<federation::Attestation>(*client, listing, "decode Attestation", sql, q, pg_row_to_attestation);
  if (!rows) return unexpected(rows.error());
  return federation::page_json(*rows, limit, [](const federation::Attestation& a) {
    return federation::AttestationCursor{std::string(federation::kCursorVersionV1), a.asserted_at, a.attestation_id};
  });
}

Result<std::string, ReadError> PostgresDirectory::list_revocations_page(
    const federation::RevocationFilter& f, const std::optional<federation::RevocationCursor>& cursor,
    std::int64_t limit, const CallerScope&) {
  if (auto ok = federation::check_page_limit(limit); !ok) return unexpected(ok.error());
  Query q;
  if (f.revoked_key_id) q.conditions.push_back("revoked_key_id = " + q.next(PgParam::text(*f.revoked_key_id)));
  if (f.revoking_key_id) q.conditions.push_back("revoking_key_id = " + q.next(PgParam::text(*f.revoking_key_id)));
  if (f.pqc_completed) {
    q.conditions.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  if (cursor) {
    if (auto ok = federation::check_cursor_version("RevocationCursor", cursor->version,
                                                                federation::kCursorTailPostgres); !ok) return unexpected(ok.error());
    q.conditions.push_back(before(q, "revoked_at", cursor->last_revoked_at, "revocation_id::text",
                                  PgParam::text(cursor->last_revocation_id)));
  }
  const std::string lim = q.next(PgParam::i64(limit));
  const std::string sql = std::string("SELECT ") + kPgRevocationColumns + " FROM rododazaz.federation_revocations " +
                          q.where() + " ORDER BY revoked_at DESC, revocation_id DESC LIMIT " + lim;
  auto rows = run<federation::Revocation>(*backend_, "list_revocations", "decode Revocation", sql, q,
                                          pg_row_to_revocation);
  if (!rows) return unexpected(rows.error());
  return federation::page_json(*rows, limit, [](const federation::Revocation& r) {
    return federation::RevocationCursor{std::string(federation::kCursorVersionV1), r.revoked_at, r.revocation_id};
  });
}

Result<std::string, ReadError> PostgresDirectory::list_federation_keys_page(
    const federation::FederationKeyFilter& f, const std::optional<federation::FederationKeyCursor>& cursor,
    std::int64_t limit, const CallerScope&) {
  if (auto ok = federation::check_page_limit(limit); !ok) return unexpected(ok.error());
  auto client = session(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  Query q;
  if (f.agent_id_hash) {
    q.conditions.push_back("(identity_type = 'agent' AND identity_ref = " + q.next(PgParam::text(*f.agent_id_hash)) +
                           ")");
  }
  if (f.algorithm) q.conditions.push_back("algorithm = " + q.next(PgParam::text(*f.algorithm)));
  if (f.revoked) {
    q.conditions.push_back(std::string(*f.revoked ? "EXISTS" : "NOT EXISTS") +
                           " (SELECT 1 FROM rododazaz.federation_revocations r WHERE r.revoked_key_id = "
                           "federation_keys.key_id)");
  }
  if (f.pqc_completed) {
    q.conditions.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  if (f.cohort_scope) {
    q.conditions.push_back(
        "EXISTS (SELECT 1 FROM rododazaz.federation_peer_metadata pm WHERE pm.key_id = federation_keys.key_id AND "
        "pm.removed_at IS NULL AND pm.policy_blob->>'cohort_scope' = " +
        q.next(PgParam::text(*f.cohort_scope)) + ")");
  }
  if (cursor) {
    if (auto ok = federation::check_cursor_version("FederationKeyCursor", cursor->version,
                                                                federation::kCursorTailPostgres); !ok) return unexpected(ok.error());
    q.conditions.push_back(before(q, "valid_from", cursor->last_valid_from, "key_id",
                                  PgParam::text(cursor->last_key_id)));
  }
  const std::string lim = q.next(PgParam::i64(limit));
  const std::string sql = std::string("SELECT ") + kPgKeyColumns + " FROM rododazaz.federation_keys " + q.where() +
                          " ORDER BY valid_from DESC, key_id DESC LIMIT " + lim;
  auto rows = run_on<federation::KeyRecord>(*client, "list_federation_keys", "decode KeyRecord", sql, q,
                                            pg_row_to_key_record);
  if (!rows) return unexpected(rows.error());
  return federation::page_json(*rows, limit, [](const federation::KeyRecord& k) {
    return federation::FederationKeyCursor{std::string(federation::kCursorVersionV1), k.valid_from, k.key_id};
  });
}

}  // namespace orvim::persist::store::postgres
