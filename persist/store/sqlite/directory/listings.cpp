// Paged listings of attestations, revocations and keys on SQLite (see
// sqlite_directory.hpp and read_scope.hpp).
//
// Query shape: "SELECT {columns} FROM {table} WHERE {conditions} ORDER BY
// {time} DESC, {id} DESC LIMIT ?n". Conditions come in a fixed order: the
// filter's, then (attestations only) the read scope's, then the cursor's
// "({time}, {id}) < (?a, ?b)"; placeholders are numbered in the order their
// values are bound. Times are bound in the stored text form, so text order is
// time order.
//
// Keys and revocations are the directory's public face: the caller's scope
// is resolved (a caller it refuses is refused) but narrows nothing, since
// any caller can look each of them up by id anyway.
#include <variant>

#include "persist/federation/listing_page.hpp"
#include "persist/store/scope_bind/scope_bind.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::CallerScope;
using federation::ReadError;
using federation::ReadErrorKind;

namespace {

using BindValue = std::variant<std::string, double, std::int64_t>;

struct Query {
  std::vector<std::string> conditions;
  std::vector<BindValue> binds;

  std::string next(BindValue v) {
    binds.push_back(std::move(v));
    return "?" + std::to_string(binds.size());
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

// The read-scope condition over a cohort expression and a target expression:
// the one predicate every corpus read uses, numbered after the statement's
// own parameters.
std::string scope_clause(Query& q, const CallerScope& scope, const std::string& cohort, const std::string& target) {
  auto c = store::scope_bind::sqlite_scope_clause(scope, cohort, target, q.binds.size());
  for (auto& v : c.params) q.binds.emplace_back(std::move(v));
  return std::move(c.text);
}



template <class T, class Decode>
Result<std::vector<T>, ReadError> run(GuardedConnection& guarded, std::string_view context, const std::string& sql,
                                      const Query& q, Decode decode) {
  // Failures name the stage: "{listing} prepare", "{listing} query" (binding
  // the values) or "{listing} row" (stepping or decoding a row).
  const std::string name(context);
  auto conn = guarded.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return unexpected(backend(name + " prepare", stmt.error().message));
  for (std::size_t i = 0; i < q.binds.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    auto b = std::visit([&](const auto& v) { return stmt->bind(idx, v); }, q.binds[i]);
    if (!b) return unexpected(backend(name + " query", b.error().message));
  }
  std::vector<T> out;
  while (true) {
    auto more = stmt->step();
    if (!more) return unexpected(backend(name + " row", more.error().message));
    if (!*more) break;
    auto rec = decode(*stmt);
    if (!rec) return unexpected(backend(name + " row", rec.error().text));
    out.push_back(std::move(*rec));
  }
  return out;
}


}  // namespace

Result<std::string, ReadError> SqliteDirectory::list_attestations_page(
    const federation::AttestationFilter& f, const std::optional<federation::AttestationCursor>& cursor,
    std::int64_t limit, const CallerScope& scope, std::string_view listing) {
  if (auto ok = federation::check_page_limit(limit); !ok) return unexpected(ok.error());
  Query q;
  if (f.attesting_key_id) q.conditions.push_back("attesting_key_id = " + q.next(*f.attesting_key_id));
  if (f.attested_key_id) q.conditions.push_back("attested_key_id = " + q.next(*f.attested_key_id));
  if (f.attestation_type) q.conditions.push_back("attestation_type = " + q.next(*f.attestation_type));
  if (f.pqc_completed) q.conditions.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (f.dimension_prefixes && !f.dimension_prefixes->empty()) {
    // SQLite's LIKE folds ASCII case, so a prefix is compared as the
    // dimension's leading characters instead: as written, case included,
    // the way Postgres matches it.
    std::string ors;
    for (const auto& p : *f.dimension_prefixes) {
      const std::string n = q.next(p);
      ors += (ors.empty() ? "" : " OR ") +
             std::string("substr(json_extract(attestation_envelope, '$.dimension'), 1, length(") + n + ")) = " + n;
    }
    q.conditions.push_back("(" + ors + ")");
  }
  if (f.valid_at) {
    const std::string p = q.next(format_column_time(*f.valid_at));
    q.conditions.push_back("(asserted_at <= " + p + " AND (expires_at IS NULL OR expires_at > " + p + "))");
  }
  if (f.confidence_floor) q.conditions.push_back("(weight IS NOT NULL AND weight >= " + q.next(*f.confidence_floor) + ")");
  if (f.subject_key_id)
    q.conditions.push_back("EXISTS (SELECT 1 FROM json_each(subject_key_ids) WHERE value = " + q.next(*f.subject_key_id) + ")");
  q.conditions.push_back(scope_clause(q, scope, "cohort_scope", "attested_key_id"));
  // Local-tier drafts are written at the "self" scope, so the read scope
  // alone decides who sees them; no tier condition is added.
  if (cursor) {
    if (auto ok = federation::check_cursor_version("AttestationCursor", cursor->version); !ok) return unexpected(ok.error());
    const std::string a = q.next(format_column_time(cursor->last_asserted_at));
    const std::string b = q.next(cursor->last_attestation_id);
    q.conditions.push_back("(asserted_at, attestation_id) < (" + a + ", " + b + ")");
  }
  const std::string lim = q.next(limit);
  const std::string sql = std::string("SELECT ") + kAttestationColumns + " FROM federation_attestations " + q.where() +
                          " ORDER BY asserted_at DESC, attestation_id DESC LIMIT " + lim;
  auto rows = run<federation::Attestation>(*conn_, listing, sql, q, row_to_attestation);
  if (!rows) return unexpected(rows.error());
  return federation::page_json(*rows, limit, [](const federation::Attestation& a) {
    return federation::AttestationCursor{std::string(federation::kCursorVersionV1), a.asserted_at, a.attestation_id};
  });
}

Result<std::string, ReadError> SqliteDirectory::list_revocations_page(
    const federation::RevocationFilter& f, const std::optional<federation::RevocationCursor>& cursor,
    std::int64_t limit, const CallerScope&) {
  if (auto ok = federation::check_page_limit(limit); !ok) return unexpected(ok.error());
  Query q;
  if (f.revoked_key_id) q.conditions.push_back("revoked_key_id = " + q.next(*f.revoked_key_id));
  if (f.revoking_key_id) q.conditions.push_back("revoking_key_id = " + q.next(*f.revoking_key_id));
  if (f.pqc_completed) q.conditions.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (cursor) {
    if (auto ok = federation::check_cursor_version("RevocationCursor", cursor->version); !ok) return unexpected(ok.error());
    const std::string a = q.next(format_column_time(cursor->last_revoked_at));
    const std::string b = q.next(cursor->last_revocation_id);
    q.conditions.push_back("(revoked_at, revocation_id) < (" + a + ", " + b + ")");
  }
  const std::string lim = q.next(limit);
  const std::string sql = std::string("SELECT ") + kRevocationColumns + " FROM federation_revocations " + q.where() +
                          " ORDER BY revoked_at DESC, revocation_id DESC LIMIT " + lim;
  auto rows = run<federation::Revocation>(*conn_, "list_revocations", sql, q, row_to_revocation);
  if (!rows) return unexpected(rows.error());
  return federation::page_json(*rows, limit, [](const federation::Revocation& r) {
    return federation::RevocationCursor{std::string(federation::kCursorVersionV1), r.revoked_at, r.revocation_id};
  });
}

Result<std::string, ReadError> SqliteDirectory::list_federation_keys_page(
    const federation::FederationKeyFilter& f, const std::optional<federation::FederationKeyCursor>& cursor,
    std::int64_t limit, const CallerScope&) {
  if (auto ok = federation::check_page_limit(limit); !ok) return unexpected(ok.error());
  Query q;
  if (f.agent_id_hash) q.conditions.push_back("(identity_type = 'agent' AND identity_ref = " + q.next(*f.agent_id_hash) + ")");
  if (f.algorithm) q.conditions.push_back("algorithm = " + q.next(*f.algorithm));
  if (f.revoked) {
    q.conditions.push_back(std::string(*f.revoked ? "EXISTS" : "NOT EXISTS") +
                           " (SELECT 1 FROM federation_revocations r WHERE r.revoked_key_id = federation_keys.key_id)");
  }
  if (f.pqc_completed) q.conditions.push_back(*f.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (f.cohort_scope) {
    q.conditions.push_back(
        "EXISTS (SELECT 1 FROM federation_peer_metadata pm WHERE pm.key_id = federation_keys.key_id AND pm.removed_at "
        "IS NULL AND json_extract(pm.policy_blob, '$.cohort_scope') = " + q.next(*f.cohort_scope) + ")");
  }
  if (cursor) {
    if (auto ok = federation::check_cursor_version("FederationKeyCursor", cursor->version); !ok) return unexpected(ok.error());
    const std::string a = q.next(format_column_time(cursor->last_valid_from));
    const std::string b = q.next(cursor->last_key_id);
    q.conditions.push_back("(valid_from, key_id) < (" + a + ", " + b + ")");
  }
  const std::string lim = q.next(limit);
  const std::string sql = std::string("SELECT ") + kKeyColumns + " FROM federation_keys " + q.where() +
                          " ORDER BY valid_from DESC, key_id DESC LIMIT " + lim;
  auto rows = run<federation::KeyRecord>(*conn_, "list_federation_keys", sql, q, row_to_key_record);
  if (!rows) return unexpected(rows.error());
  return federation::page_json(*rows, limit, [](const federation::KeyRecord& k) {
    return federation::FederationKeyCursor{std::string(federation::kCursorVersionV1), k.valid_from, k.key_id};
  });
}

}  // namespace orvim::persist::store::sqlite::directory
