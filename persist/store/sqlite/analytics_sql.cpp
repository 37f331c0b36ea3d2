// Shared pieces of the SQLite analytics statements; see analytics_sql.hpp.
#include "persist/store/sqlite/analytics_sql.hpp"

#include <sqlite3.h>

#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {

WhereClause sqlite_trace_filter_where(const analytics::TraceFilter& f) {
  WhereClause w;
  std::vector<std::string> conds;
  auto add = [&](std::string_view column_op, SqlValue v) {
    w.binds.push_back(std::move(v));
    conds.push_back(std::string(column_op) + " ?" + std::to_string(w.binds.size()));
  };
  if (f.time_window) {
    add("ts >=", rfc3339_text(f.time_window->since));
    add("ts <", rfc3339_text(f.time_window->until));
  }
  if (f.agent_id_hash) add("agent_id_hash =", *f.agent_id_hash);
  if (f.agent_name) add("agent_name =", *f.agent_name);
  if (f.deployment_domain) add("deployment_domain =", *f.deployment_domain);
  if (f.deployment_type) add("deployment_type =", *f.deployment_type);
  if (f.trace_level) add("trace_level =", std::string(analytics::name_of(*f.trace_level)));
  if (f.signature_verified) add("signature_verified =", std::int64_t{*f.signature_verified ? 1 : 0});
  if (f.schema_version) add("schema_version =", *f.schema_version);
  if (f.cognitive_state) add("cognitive_state =", *f.cognitive_state);
  for (const auto& c : conds) w.text += (w.text.empty() ? "WHERE " : " AND ") + c;
  return w;
}

WhereClause sqlite_cohort_scope_filter(const analytics::TraceFilter& f, const analytics::CallerScope& scope) {
  WhereClause w = sqlite_trace_filter_where(f);
  const auto clause = scope_bind::sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", w.binds.size());
  w.text = (w.text.empty() ? "WHERE " : w.text + " AND ") + clause.text;
  append_binds(w.binds, clause);
  return w;
}

void append_binds(std::vector<SqlValue>& out, const scope_bind::SqliteClause& clause) {
  for (const auto& b : clause.params) out.emplace_back(b);
}

Result<void, SqliteError> bind_values(Statement& s, const std::vector<SqlValue>& values) {
  const int params = sqlite3_bind_parameter_count(s.handle());
  if (static_cast<std::size_t>(params) != values.size()) {
    return unexpected(SqliteError{SQLITE_RANGE, "bind count " + std::to_string(values.size()) +
                                                    " does not match " + std::to_string(params) + " parameters"});
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    Result<void, SqliteError> r = std::holds_alternative<std::string>(values[i])
                                      ? s.bind_text(index, std::get<std::string>(values[i]))
                                      : s.bind_int64(index, std::get<std::int64_t>(values[i]));
    if (!r) return r;
  }
  return {};
}

Result<Statement, analytics::ReadError> prepared(Connection& c, std::string_view sql,
                                                 const std::vector<SqlValue>& binds, std::string_view prepare_label,
                                                 std::string_view query_label) {
  auto s = c.prepare(sql);
  if (!s) return unexpected(analytics::read_backend(prepare_label, s.error().message));
  if (auto b = bind_values(*s, binds); !b) return unexpected(analytics::read_backend(query_label, b.error().message));
  return std::move(*s);
}

std::string rfc3339_text(UtcTime t) { return format_column_time(t); }

UtcTime datetime_from_timestamp_or_now(std::string_view text) {
  auto t = parse_rfc3339_lenient(text);
  return t ? *t : utc_now();
}

}  // namespace orvim::persist::store::sqlite
