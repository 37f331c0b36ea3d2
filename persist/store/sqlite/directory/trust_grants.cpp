// Trust grants on SQLite. A grant is not a row of its own: it lives in the
// trust columns of the trusted key's `federation_keys` row, so a key carries
// at most one grant and a new grant replaces the old one whole. A grant is
// live while it has no expiry or its expiry lies after now; revoking ends a
// live grant now. Expiry comparisons go through julianday, so they compare
// instants, not texts.
//
// Who revoked a grant is asked for but not kept: revoking only moves the
// grant's expiry to now, and nothing reads the revoker afterwards.
#include "base/record.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::FederationError;
using federation::TrustGrant;
using federation::TrustRow;

namespace {

constexpr const char* kTrustSelect =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at FROM "
    "federation_keys WHERE ";

// Fetch order: both enumerated columns (checked after both are fetched,
// trust_type first), trust_domains, trusted_by, trusted_at, expires_at,
// key_id.
Result<TrustRow, std::string> row_to_trust_row(const Statement& s) {
  Row r(s);
  TrustRow t;
  auto type = r.text("trust_type");
  if (!type) return unexpected(type.error());
  auto rel = r.text("trust_relationship");
  if (!rel) return unexpected(rel.error());
  auto tt = federation::trust_type_from_name(*type);
  if (!tt) return unexpected(Row::conversion("Text", *r.index("trust_type"), "unknown trust_type: " + *type));
  t.trust_type = *tt;
  auto tr = federation::trust_relationship_from_name(*rel);
  if (!tr)
    return unexpected(
        Row::conversion("Text", *r.index("trust_relationship"), "unknown trust_relationship: " + *rel));
  t.trust_relationship = *tr;
  auto domains = r.opt_text("trust_domains");
  if (!domains) return unexpected(domains.error());
  if (*domains && !(*domains)->empty()) {
    auto list = json::read_record<std::vector<std::string>>(**domains);
    if (!list) return unexpected(Row::conversion("Text", *r.index("trust_domains"), list.error().text()));
    t.trust_domains = std::move(*list);
  }
  ROW_SET(t.trusted_by, r.text("trusted_by"));
  ROW_SET(t.trusted_at, r.time("trusted_at"));
  ROW_SET(t.expires_at, r.opt_time("expires_at"));
  ROW_SET(t.key_id, r.text("key_id"));
  return t;
}


}  // namespace

DirResult<void> SqliteDirectory::grant_trust(const TrustGrant& grant) {
  if (auto v = federation::validate_trust_grant(grant); !v) return v;
  std::optional<std::string> domains;
  if (grant.trust_domains) {
    json::Value arr = json::Value::array();
    for (const auto& d : *grant.trust_domains) arr.as_array().push_back(json::Value::string(d));
    domains = json::to_compact_string(arr);
  }
  const std::string now = format_column_time(utc_now());
  auto conn = conn_->lock();
  auto n = conn->execute(
      "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, trusted_by = ?5, "
      "trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1",
      grant.key, std::string(federation::to_string(grant.trust_type)),
      std::string(federation::to_string(grant.trust_relationship)), domains, grant.trusted_by, now,
      opt_time_text(grant.expires_at));
  if (!n) return unexpected(FederationError::backend("grant_trust UPDATE", n.error().message));
  if (*n == 0)
    return unexpected(FederationError::invalid_argument("federation_keys row " + grant.key +
                                                        " does not exist — call put_public_key first"));
  return {};
}

DirResult<void> SqliteDirectory::revoke_trust(std::string_view key, std::string_view revoked_by) {
  if (key.empty()) return unexpected(FederationError::invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) return unexpected(FederationError::invalid_argument("revoked_by must be non-empty"));
  // A live grant (open-ended or expiring later) ends now; an expired one
  // keeps its expiry; a key without a grant or a row is left alone.
  const std::string now = format_column_time(utc_now());
  auto conn = conn_->lock();
  auto n = conn->execute(
      "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL AND (expires_at IS "
      "NULL OR julianday(expires_at) > julianday(?2))",
      std::string(key), now);
  if (!n) return unexpected(FederationError::backend("revoke_trust", n.error().message));
  return {};
}

DirResult<std::optional<TrustRow>> SqliteDirectory::lookup_trust(std::string_view key) {
  auto rows = query_rows<TrustRow>(*conn_, "lookup_trust",
                                   std::string(kTrustSelect) + "key_id = ?1 AND trusted_by IS NOT NULL",
                                   {std::string(key)}, row_to_trust_row);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<TrustRow>();
  return std::optional<TrustRow>(std::move(rows->front()));
}

DirResult<std::vector<TrustRow>> SqliteDirectory::list_trusted_keys(const federation::TrustFilter& filter) {
  std::vector<std::string> conds{"trusted_by IS NOT NULL"};
  std::vector<std::string> params;
  if (!filter.include_expired) {
    params.push_back(format_column_time(utc_now()));
    conds.push_back("(expires_at IS NULL OR julianday(expires_at) > julianday(?" + std::to_string(params.size()) + "))");
  }
  if (filter.trust_type) {
    params.push_back(*filter.trust_type);
    conds.push_back("trust_type = ?" + std::to_string(params.size()));
  }
  if (filter.trust_relationship) {
    params.push_back(*filter.trust_relationship);
    conds.push_back("trust_relationship = ?" + std::to_string(params.size()));
  }
  std::string sql = kTrustSelect;
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? "" : " AND ") + conds[i];
  sql += " ORDER BY trusted_at DESC, key_id DESC";
  auto rows = query_rows<TrustRow>(*conn_, "list_trusted_keys", sql, params, row_to_trust_row);
  if (!rows || !filter.domain) return rows;
  std::vector<TrustRow> kept;
  for (auto& r : *rows) {
    if (r.trust_domains &&
        std::find(r.trust_domains->begin(), r.trust_domains->end(), *filter.domain) != r.trust_domains->end())
      kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace orvim::persist::store::sqlite::directory
