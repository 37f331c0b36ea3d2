// The maintenance service on Postgres (see maintenance.hpp).
#include "persist/store/postgres/maintenance.hpp"

#include <chrono>

#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows_queue.hpp"

namespace orvim::persist::store::postgres {

namespace m = orvim::persist::maintenance;

namespace {

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The server's primary message when the server refused the statement: the
// client's full text adds the statement's echo under a caret and the DETAIL
// and HINT lines, which would make the error span lines and differ from what
// SQLite reports for the same failure.
m::MaintenanceError fail(std::string_view label, const PgError& e) {
  return m::MaintenanceError::backend(label, e.primary ? *e.primary : e.message);
}

m::MaintResult<PooledClient> checkout(PostgresBackend& b, std::string_view label) {
  auto c = b.pool().get();
  if (!c) return unexpected(m::MaintenanceError::backend(label, c.error()));
  return std::move(*c);
}

PgParam u64_param(const std::optional<std::uint64_t>& v) {
  return v ? PgParam::i64(static_cast<std::int64_t>(*v)) : PgParam::null();
}

m::MaintResult<m::RetentionPolicy> policy_of(const PgRow& row, std::string_view label) {
  auto p = pg_row_to_retention_policy(row);
  if (!p) return unexpected(m::MaintenanceError::backend(label, p.error()));
  return std::move(*p);
}

m::MaintResult<std::uint64_t> db_size(PgConnection& c) {
  auto r = c.exec("SELECT pg_database_size(current_database()) AS size");
  if (!r) return unexpected(fail("pg_database_size", r.error()));
  if (r->rows() != 1) return unexpected(m::MaintenanceError::backend("pg_database_size", "no row"));
  auto v = r->row(0).i64("size");
  if (!v) return unexpected(m::MaintenanceError::backend("pg_database_size", v.error()));
  return non_negative(*v);
}

// " AND NOT EXISTS (...)" for every foreign key in the database that points
// at federation_keys: a key some row still names is never archived (the
// DELETE would otherwise fail on it, or cascade into the rows naming it).
Result<std::string, PgError> key_reference_guard(PgConnection& c) {
  auto r = c.exec(
      "SELECT format('%I.%I', n.nspname, t.relname) AS referencing, quote_ident(a.attname) AS from_column, "
      "quote_ident(fa.attname) AS to_column FROM pg_constraint c CROSS JOIN LATERAL unnest(c.conkey, c.confkey) AS "
      "k(src, dst) JOIN pg_class t ON t.oid = c.conrelid JOIN pg_namespace n ON n.oid = t.relnamespace JOIN "
      "pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.src JOIN pg_attribute fa ON fa.attrelid = "
      "c.confrelid AND fa.attnum = k.dst WHERE c.contype = 'f' AND c.confrelid = "
      "'rododazaz.federation_keys'::regclass ORDER BY 1, 2, 3");
  if (!r) return unexpected(std::move(r.error()));
  std::string guard;
  for (int i = 0; i < r->rows(); ++i) {
    const PgRow row = r->row(i);
    auto table = row.text("referencing");
    auto from = row.text("from_column");
    auto to = row.text("to_column");
    if (!table || !from || !to) return unexpected(PgError{std::nullopt, "foreign keys of federation_keys do not decode"});
    // A self-signed key names itself as its signer; that is no reference
    // from another row, and the key's own deletion removes it.
    const std::string not_itself = *table == "rododazaz.federation_keys" ? " AND r.key_id <> k.key_id" : "";
    guard += " AND NOT EXISTS (SELECT 1 FROM " + *table + " r WHERE r." + *from + " = k." + *to + not_itself + ")";
  }
  return guard;
}

}  // namespace

m::MaintResult<void> PostgresMaintenance::set_retention(std::string_view table_name, const m::RetentionPolicy& p) {
  if (auto ok = m::check_policy(table_name, p); !ok) return ok;
  auto c = checkout(*backend_, "retention pool");
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec(
      "INSERT INTO rododazaz.retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES ($1, $2, $3, $4, $5, $6, now()) ON CONFLICT "
      "(table_name) DO UPDATE SET time_column = EXCLUDED.time_column, min_keep_secs = EXCLUDED.min_keep_secs, "
      "pressure_trigger_bytes = EXCLUDED.pressure_trigger_bytes, pressure_target_bytes = "
      "EXCLUDED.pressure_target_bytes, interval_secs = EXCLUDED.interval_secs, updated_at = now()",
      {PgParam::text(table_name), PgParam::text(p.time_column), u64_param(p.min_keep_secs),
       u64_param(p.pressure_trigger_bytes), u64_param(p.pressure_target_bytes), u64_param(p.interval_secs)});
  if (!r) return unexpected(fail("set_retention", r.error()));
  return {};
}

m::MaintResult<std::optional<m::RetentionPolicy>> PostgresMaintenance::get_retention(std::string_view table_name) {
  auto c = checkout(*backend_, "retention pool");
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->query_opt(
      "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs FROM "
      "rododazaz.retention_policies WHERE table_name = $1",
      {PgParam::text(table_name)});
  if (!r) return unexpected(fail("get_retention", r.error()));
  if (!*r) return std::optional<m::RetentionPolicy>();
  auto p = policy_of((*r)->row(0), "get_retention");
  if (!p) return unexpected(std::move(p.error()));
  return std::optional<m::RetentionPolicy>(std::move(*p));
}

m::MaintResult<std::vector<m::RetentionPolicyRow>> PostgresMaintenance::list_retention() {
  auto c = checkout(*backend_, "retention pool");
  if (!c) return unexpected(std::move(c.error()));
  // In the order of the database's collation for text.
  auto r = (*c)->exec(
      "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
      "FROM rododazaz.retention_policies ORDER BY table_name");
  if (!r) return unexpected(fail("list_retention", r.error()));
  std::vector<m::RetentionPolicyRow> out;
  for (int i = 0; i < r->rows(); ++i) {
    auto name = r->row(i).text("table_name");
    if (!name) return unexpected(m::MaintenanceError::backend("list_retention", name.error()));
    auto p = policy_of(r->row(i), "list_retention");
    if (!p) return unexpected(std::move(p.error()));
    out.push_back({std::move(*name), std::move(*p)});
  }
  return out;
}

m::MaintResult<std::vector<m::RetentionReport>> PostgresMaintenance::run_retention(UtcTime now) {
  auto policies = list_retention();
  if (!policies) return unexpected(std::move(policies.error()));
  auto c = checkout(*backend_, "retention pool");
  if (!c) return unexpected(std::move(c.error()));
  std::vector<m::RetentionReport> reports;
  for (const auto& row : *policies) {
    // A stored policy whose names the identifier rule refuses (a row written
    // around set_retention) ends the pass: its names reach SQL text.
    if (auto ok = m::check_policy_names(row); !ok) return unexpected(std::move(ok.error()));
    const auto& p = row.policy;
    auto size = db_size(**c);
    if (!size) return unexpected(std::move(size.error()));
    m::RetentionReport rep{row.table_name, false, 0, *size, false};
    // A minimum age that cannot be subtracted from now keeps every row.
    std::optional<UtcTime> cutoff = m::retention_cutoff(now, p.min_keep_secs);
    if ((p.pressure_gated() && *size < *p.pressure_trigger_bytes) || !cutoff) {
      reports.push_back(std::move(rep));
      continue;
    }
    // Truncated to the server's precision: never later than the exact cutoff,
    // so no row younger than the minimum age can go.
    detail::to_micros(cutoff);
    const std::string sql = "DELETE FROM " + row.table_name + " WHERE " +
                            p.time_column + " < $1";
    auto deleted = (*c)->exec(sql, {PgParam::time(*cutoff)});
    if (!deleted) return unexpected(fail("run_retention DELETE", deleted.error()));
    rep.swept = true;
    rep.rows_deleted = deleted->affected();
    if (p.pressure_gated()) {
      auto after = db_size(**c);
      if (!after) return unexpected(std::move(after.error()));
      rep.exhausted = *after >= *p.pressure_target_bytes;
    }
    reports.push_back(std::move(rep));
  }
  return reports;
}

m::MaintResult<m::ArchiveReport> PostgresMaintenance::archive_expired(const m::ArchiveWindow& window) {
  auto c = checkout(*backend_, "archive pool");
  if (!c) return unexpected(std::move(c.error()));
  auto win = [&](std::uint64_t dflt) { return PgParam::f64(static_cast<double>(window.custom_seconds.value_or(dflt))); };
  m::ArchiveReport rep;
  {
    auto r = window.custom_seconds
                 ? (*c)->exec("DELETE FROM orvimgraph.telemetry_metrics WHERE observed_at < NOW() - "
                              "make_interval(secs => $1)",
                              {win(0)})
                 : (*c)->exec("DELETE FROM orvimgraph.telemetry_metrics WHERE expires_at < NOW()");
    if (!r) return unexpected(fail(window.custom_seconds ? "DELETE telemetry (custom)" : "DELETE telemetry", r.error()));
    rep.telemetry = r->affected();
  }
  {
    auto r = (*c)->exec("DELETE FROM rododazaz_secrets.access_log WHERE created_at < NOW() - make_interval(secs => $1)",
                        {win(m::kSecretsAccessLogWindow)});
    if (!r) return unexpected(fail("DELETE secrets access_log", r.error()));
    rep.secrets_access_log = r->affected();
  }
  {
    auto r = (*c)->exec(
        "DELETE FROM rododazaz.incident_records WHERE state = 'closed' AND last_seen_at < NOW() - make_interval(secs "
        "=> $1)",
        {win(m::kIncidentsWindow)});
    if (!r) return unexpected(fail("DELETE incidents", r.error()));
    rep.incidents = r->affected();
  }
  {
    auto guard = key_reference_guard(**c);
    if (!guard) return unexpected(fail("DELETE federation_keys", guard.error()));
    auto r = (*c)->exec(
        "DELETE FROM rododazaz.federation_keys k WHERE valid_until IS NOT NULL AND valid_until < NOW() - "
        "make_interval(secs => $1)" +
            *guard,
        {win(m::kExpiredKeysWindow)});
    if (!r) return unexpected(fail("DELETE federation_keys", r.error()));
    rep.federation_keys_expired = r->affected();
  }
  return rep;
}

m::MaintResult<m::VacuumReport> PostgresMaintenance::vacuum() {
  auto c = checkout(*backend_, "vacuum pool");
  if (!c) return unexpected(std::move(c.error()));
  const auto start = std::chrono::steady_clock::now();
  // A plain statement: VACUUM refuses to run inside a transaction block.
  if (auto r = (*c)->exec_script("VACUUM ANALYZE"); !r) return unexpected(fail("VACUUM ANALYZE", r.error()));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return m::VacuumReport{"postgres", m::capped_ms(ns.count())};
}

m::MaintResult<m::MaintenanceReport> PostgresMaintenance::maintain() { return m::run_maintain(*this, clock_()); }

m::MaintResult<m::PruneReport> PostgresMaintenance::prune_audit_chain(std::string_view /*tenant*/, UtcTime /*before*/) {
  // Reserved, as on SQLite: the audit chain is not pruned yet, and nothing is read or changed.
  return m::PruneReport{};
}

}  // namespace orvim::persist::store::postgres
