// The maintenance service on SQLite (see maintenance.hpp).
#include "persist/store/sqlite/maintenance.hpp"

#include <chrono>
#include <cstdint>

#include "persist/queue/outbound.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {

namespace m = orvim::persist::maintenance;

namespace {

// Clamps below zero to 0, because a plain cast would turn -1 into 18446744073709551615 and distort
// every size or count built from it.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Steps the statement once and reads the first column of that row. A result with no row is an
// error like a failed step, so a caller never mistakes a missing value for 0. Failures carry the
// "run_retention" label because db_size, which serves that pass, is what calls it.
m::MaintResult<std::int64_t> pragma_int(Connection& c, std::string_view pragma) {
  auto stmt = c.prepare_cached(pragma);
  if (!stmt) return unexpected(m::MaintenanceError::backend("run_retention", stmt.error().message));
  auto row = (*stmt)->step();
  if (!row || !*row) {
    return unexpected(m::MaintenanceError::backend("run_retention", row ? "no row" : row.error().message));
  }
  return (*stmt)->column_int64(0);
}

// Works on a connection the caller has already locked, so both numbers come from the same hold of
// the lock. For example, 1000 pages of 4096 bytes give 4096000.
m::MaintResult<std::uint64_t> db_size(Connection& c) {
  auto pages = pragma_int(c, "PRAGMA page_count");
  if (!pages) return unexpected(std::move(pages.error()));
  auto size = pragma_int(c, "PRAGMA page_size");
  if (!size) return unexpected(std::move(size.error()));
  return non_negative(*pages) * non_negative(*size);
}

// Doubles each inner quote, as SQL requires inside a quoted identifier: a"b becomes "a""b". The
// guard below needs this because table and column names read from the schema may hold any
// character or be keywords.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// " AND NOT EXISTS (...)" for every foreign key in the schema that points
// at federation_keys: a key some row still names is never archived.
Result<std::string, SqliteError> key_reference_guard(Connection& c) {
  // The names are collected in full first, and the reading statement ends with its block before
  // the per-table queries start.
  std::vector<std::string> tables;
  {
    auto stmt = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    if (!stmt) return unexpected(std::move(stmt.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return unexpected(std::move(more.error()));
      if (!*more) break;
      tables.emplace_back(stmt->column_text(0));
    }
  }
  // Stays empty when no foreign key points at federation_keys; the delete that appends it then
  // filters by age alone.
  std::string guard;
  for (const auto& t : tables) {
    auto stmt = c.prepare("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1)");
    if (!stmt) return unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind_all(t); !b) return unexpected(std::move(b.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return unexpected(std::move(more.error()));
      if (!*more) break;
      std::string parent(stmt->column_text(0));
      // SQLite matches table names without regard to case, and a foreign key may spell its parent
      // differently from the table itself, so both sides are compared in lower case. The cast to
      // unsigned char is needed because tolower is undefined for negative char values.
      for (auto& ch : parent) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (parent != "federation_keys") continue;
      const std::string from(stmt->column_text(1));
      // A self-signed key names itself as its signer; that is no reference
      // from another row, and the key's own deletion removes it.
      std::string lower = t;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Only the row's reference to itself is excused. If key B signed key A, the row of A still
      // names B, so B stays as long as A is stored.
      const std::string not_itself = lower == "federation_keys" ? " AND r.key_id <> federation_keys.key_id" : "";
      // The alias r keeps the inner rows apart from the row being deleted. When the referencing
      // table is federation_keys itself, the full name in the condition still means the outer row.
      guard += " AND NOT EXISTS (SELECT 1 FROM " + quote_ident(t) + " r WHERE r." + quote_ident(from) +
               " = federation_keys.key_id" + not_itself + ")";
    }
  }
  return guard;
}

// Builds the modifier that SQLite's date functions take: 86400 gives "-86400 seconds", so
// julianday('now', ?1) is the moment one day ago.
std::string window_modifier(std::uint64_t seconds) { return "-" + std::to_string(seconds) + " seconds"; }

}  // namespace

// Columns are looked up by name, so the same reader serves get_retention and list_retention
// although the second selects table_name in front. A NULL pressure column leaves its field empty
// rather than 0, which keeps "no threshold" distinct from a threshold of zero bytes.
Result<m::RetentionPolicy, std::string> sqlite_row_to_retention_policy(const Statement& s) {
  const ColumnReader r(s);
  m::RetentionPolicy p;
  auto keep = r.integer("min_keep_secs");
  if (!keep) return unexpected(std::move(keep.error()));
  p.min_keep_secs = non_negative(*keep);
  auto col = r.text("time_column");
  if (!col) return unexpected(std::move(col.error()));
  p.time_column = std::move(*col);
  auto trig = r.opt_int("pressure_trigger_bytes");
  if (!trig) return unexpected(std::move(trig.error()));
  if (*trig) p.pressure_trigger_bytes = non_negative(**trig);
  auto target = r.opt_int("pressure_target_bytes");
  if (!target) return unexpected(std::move(target.error()));
  if (*target) p.pressure_target_bytes = non_negative(**target);
  auto interval = r.integer("interval_secs");
  if (!interval) return unexpected(std::move(interval.error()));
  p.interval_secs = non_negative(*interval);
  return p;
}

// The policy is checked before anything is stored, since run_retention later puts the table and
// column names straight into a DELETE. There is one row per table: a second call for the same
// table replaces all its settings and updated_at.
m::MaintResult<void> SqliteMaintenance::set_retention(std::string_view table_name, const m::RetentionPolicy& p) {
  if (auto ok = m::check_policy(table_name, p); !ok) return ok;
  const std::string now = format_column_time(clock_());
  auto c = conn_->lock();
  auto r = c->execute(
      "INSERT INTO retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(table_name) "
      "DO UPDATE SET time_column = excluded.time_column, min_keep_secs = excluded.min_keep_secs, "
      "pressure_trigger_bytes = excluded.pressure_trigger_bytes, pressure_target_bytes = "
      "excluded.pressure_target_bytes, interval_secs = excluded.interval_secs, updated_at = excluded.updated_at",
      table_name, p.time_column, p.min_keep_secs, p.pressure_trigger_bytes, p.pressure_target_bytes, p.interval_secs,
      now);
  if (!r) return unexpected(m::MaintenanceError::backend("set_retention", r.error().message));
  return {};
}

m::MaintResult<std::optional<m::RetentionPolicy>> SqliteMaintenance::get_retention(std::string_view table_name) {
  auto c = conn_->lock();
  auto stmt = c->prepare_cached(
      "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs FROM "
      "retention_policies WHERE table_name = ?1");
  if (!stmt) return unexpected(m::MaintenanceError::backend("get_retention", stmt.error().message));
  if (auto b = (*stmt)->bind_all(table_name); !b) {
    return unexpected(m::MaintenanceError::backend("get_retention", b.error().message));
  }
  auto row = (*stmt)->step();
  if (!row) return unexpected(m::MaintenanceError::backend("get_retention", row.error().message));
  // No stored policy is a normal answer, an empty optional, and not an error.
  if (!*row) return std::optional<m::RetentionPolicy>();
  auto p = sqlite_row_to_retention_policy(**stmt);
  if (!p) return unexpected(m::MaintenanceError::backend("get_retention", p.error()));
  return std::optional<m::RetentionPolicy>(std::move(*p));
}

// Rows come in table_name order, and run_retention works through its sweeps and reports in that
// same order. One unreadable row fails the whole list.
m::MaintResult<std::vector<m::RetentionPolicyRow>> SqliteMaintenance::list_retention() {
  auto c = conn_->lock();
  auto stmt = c->prepare_cached(
      "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
      "FROM retention_policies ORDER BY table_name");
  if (!stmt) return unexpected(m::MaintenanceError::backend("list_retention", stmt.error().message));
  std::vector<m::RetentionPolicyRow> out;
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(m::MaintenanceError::backend("list_retention", more.error().message));
    if (!*more) break;
    auto name = ColumnReader(**stmt).text("table_name");
    if (!name) return unexpected(m::MaintenanceError::backend("list_retention", name.error()));
    auto p = sqlite_row_to_retention_policy(**stmt);
    if (!p) return unexpected(m::MaintenanceError::backend("list_retention", p.error()));
    out.push_back({std::move(*name), std::move(*p)});
  }
  return out;
}

// Sweeps each table that has a policy and reports on it. A failing statement ends the pass with an
// error and drops the reports gathered so far, while deletes already made for earlier tables stay.
m::MaintResult<std::vector<m::RetentionReport>> SqliteMaintenance::run_retention(UtcTime now) {
  auto policies = list_retention();
  if (!policies) return unexpected(std::move(policies.error()));
  std::vector<m::RetentionReport> reports;
  // Locked only after list_retention has finished with its own lock. A policy changed between the
  // two is not seen until the next pass.
  auto c = conn_->lock();
  for (const auto& row : *policies) {
    const auto& p = row.policy;
    // A stored policy whose names the identifier rule refuses (a row written
    // around set_retention) gets no report; the pass goes on.
    if (!m::check_policy_names(row)) continue;
    auto size = db_size(*c);
    if (!size) return unexpected(std::move(size.error()));
    m::RetentionReport rep{row.table_name, false, 0, *size, false};
    // A minimum age that cannot be subtracted from now keeps every row.
    const std::optional<UtcTime> cutoff = m::retention_cutoff(now, p.min_keep_secs);
    // An ungated policy sweeps at any size. With a trigger of 1000000 bytes, a database of 999999
    // is left alone and one of exactly 1000000 is swept. A skipped table still gets a report, with
    // no rows deleted. Reading the trigger relies on pressure_gated() being true only when one is
    // set.
    if ((p.pressure_gated() && *size < *p.pressure_trigger_bytes) || !cutoff) {
      reports.push_back(std::move(rep));
      continue;
    }
    // Identifiers cannot be bound as parameters, so the names are joined into the text; the
    // check_policy_names test above must stay ahead of this. The comparison is strict, so a row
    // exactly at the cutoff is kept. A time that julianday cannot read gives NULL, which also
    // keeps the row.
    const std::string sql =
        "DELETE FROM " + row.table_name + " WHERE julianday(" + p.time_column + ") < julianday(?1)";
    auto deleted = c->execute(sql, format_column_time(*cutoff));
    if (!deleted) return unexpected(m::MaintenanceError::backend("run_retention", deleted.error().message));
    rep.swept = true;
    rep.rows_deleted = non_negative(*deleted);
    if (p.pressure_gated()) {
      auto after = db_size(*c);
      if (!after) return unexpected(std::move(after.error()));
      // Reaching the target exactly still counts as exhausted: with a target of 800000, a size of
      // 800000 gives true and 799999 gives false.
      rep.exhausted = *after >= *p.pressure_target_bytes;
    }
    reports.push_back(std::move(rep));
  }
  return reports;
}

// Runs four independent deletes in turn. If one fails, its error is returned without a report, and
// the deletes before it remain done. A custom window replaces the default age in every step.
m::MaintResult<m::ArchiveReport> SqliteMaintenance::archive_expired(const m::ArchiveWindow& window) {
  auto win = [&](std::uint64_t dflt) { return window_modifier(window.custom_seconds.value_or(dflt)); };
  m::ArchiveReport rep;
  auto c = conn_->lock();
  // Dereferences without testing, so it may be called only after the result has been checked for
  // an error.
  auto count = [](Result<std::int64_t, SqliteError>& r) { return non_negative(*r); };
  {
    // Without a custom window each row's own expires_at decides. With one, expires_at is ignored
    // and age is measured from observed_at. The 0 passed to win is never used, since this branch
    // runs only when custom_seconds is set.
    auto r = window.custom_seconds
                 ? c->execute("DELETE FROM orvimgraph_telemetry_metrics WHERE julianday(observed_at) < "
                              "julianday('now', ?1)",
                              win(0))
                 : c->execute("DELETE FROM orvimgraph_telemetry_metrics WHERE julianday(expires_at) < julianday('now')");
    if (!r) {
      return unexpected(m::MaintenanceError::backend(
          window.custom_seconds ? "DELETE telemetry (custom)" : "DELETE telemetry", r.error().message));
    }
    rep.telemetry = count(r);
  }
  {
    auto r = c->execute(
        "DELETE FROM rododazaz_secrets_access_log WHERE julianday(created_at) < julianday('now', ?1)",
        win(m::kSecretsAccessLogWindow));
    if (!r) return unexpected(m::MaintenanceError::backend("DELETE secrets access_log", r.error().message));
    rep.secrets_access_log = count(r);
  }
  {
    // Only closed incidents can go; any other state is kept however old the record is.
    auto r = c->execute(
        "DELETE FROM rododazaz_incident_records WHERE state = 'closed' AND julianday(last_seen_at) < "
        "julianday('now', ?1)",
        win(m::kIncidentsWindow));
    if (!r) return unexpected(m::MaintenanceError::backend("DELETE incidents", r.error().message));
    rep.incidents = count(r);
  }
  {
    auto guard = key_reference_guard(*c);
    if (!guard) return unexpected(m::MaintenanceError::backend("DELETE federation_keys", guard.error().message));
    // A key goes once its valid_until lies further back than the window and no row still names it.
    // With a custom window of 86400, a key that expired two days ago qualifies and one that
    // expired an hour ago does not. A key without valid_until never expires here.
    const std::string sql =
        "DELETE FROM federation_keys WHERE valid_until IS NOT NULL AND julianday(valid_until) < julianday('now', ?1)" +
        *guard;
    auto stmt = c->prepare(sql);  // built per call: the guard follows the schema
    if (!stmt) return unexpected(m::MaintenanceError::backend("DELETE federation_keys", stmt.error().message));
    if (auto b = stmt->bind_all(win(m::kExpiredKeysWindow)); !b) {
      return unexpected(m::MaintenanceError::backend("DELETE federation_keys", b.error().message));
    }
    auto r = stmt->execute();
    if (!r) return unexpected(m::MaintenanceError::backend("DELETE federation_keys", r.error().message));
    rep.federation_keys_expired = count(r);
  }
  return rep;
}

// The clock starts before the lock is requested, so the reported time includes waiting for other
// users of the connection. VACUUM cannot run inside a transaction, so none may be open on this
// connection. ANALYZE then refreshes the planner's statistics.
m::MaintResult<m::VacuumReport> SqliteMaintenance::vacuum() {
  const auto start = std::chrono::steady_clock::now();
  {
    auto c = conn_->lock();
    if (auto r = c->execute_batch("VACUUM; ANALYZE;"); !r) {
      return unexpected(m::MaintenanceError::backend("VACUUM", r.error().message));
    }
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return m::VacuumReport{"sqlite", m::capped_ms(ns.count())};
}

// Takes no lock here, because the operations on this object lock for themselves.
m::MaintResult<m::MaintenanceReport> SqliteMaintenance::maintain() { return m::run_maintain(*this, clock_()); }

m::MaintResult<m::PruneReport> SqliteMaintenance::prune_audit_chain(std::string_view /*tenant*/, UtcTime /*before*/) {
  // Reserved: the audit chain is not pruned yet, and nothing is read or changed.
  return m::PruneReport{};
}

}  // namespace orvim::persist::store::sqlite
