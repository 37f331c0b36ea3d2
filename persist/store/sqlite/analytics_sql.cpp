// Shared pieces of the SQLite analytics statements; see analytics_sql.hpp.
#include "persist/store/sqlite/analytics_sql.hpp"

#include <sqlite3.h>

#include "persist/store/sqlite/time_text.hpp"
#include "persist/trace/page_rules.hpp"

namespace orvim::persist::store::sqlite {

WhereClause sqlite_trace_filter_where(const analytics::TraceFilter& f) {
  SqliteQuery q;
  trace::page_rule::trace_filter(q, f);
  // Moving binds in the same initializer as where() is harmless: where() reads only conds, and
  // braces evaluate left to right.
  return WhereClause{q.where(), std::move(q.binds)};
}

WhereClause sqlite_cohort_scope_filter(const analytics::TraceFilter& f, const analytics::CallerScope& scope) {
  SqliteQuery q;
  trace::page_rule::trace_where(q, f, scope);
  return WhereClause{q.where(), std::move(q.binds)};
}

std::string SqliteQuery::time(UtcTime v) { return bind(rfc3339_text(v)); }

void SqliteQuery::scope(const analytics::CallerScope& s, std::string_view scope_column,
                        std::string_view target_column) {
  // The number of values already bound is passed as the offset, so it has to be read before
  // append_binds grows the list. With two time bounds bound as ?1 and ?2, the scope's first
  // placeholder is ?3.
  auto clause = scope_bind::sqlite_scope_clause(s, scope_column, target_column, binds.size());
  conds.push_back(std::move(clause.text));
  append_binds(binds, clause);
}

std::string SqliteQuery::where() const {
  if (conds.empty()) return "";
  std::string out = "WHERE ";
  // Conditions are joined as they stand, without added parentheses, so one with a top-level OR
  // must bring its own or AND would bind tighter.
  for (std::size_t i = 0; i < conds.size(); ++i) out += (i > 0 ? " AND " : "") + conds[i];
  return out;
}

void append_binds(std::vector<SqlValue>& out, const scope_bind::SqliteClause& clause) {
  for (const auto& b : clause.params) out.emplace_back(b);
}

Result<void, SqliteError> bind_values(Statement& s, const std::vector<SqlValue>& values) {
  // SQLite reports the largest parameter index, not the number of occurrences: a text using ?1
  // twice and ?2 once needs two values. Without the check, a parameter left unbound would silently
  // read as NULL.
  const int params = sqlite3_bind_parameter_count(s.handle());
  if (static_cast<std::size_t>(params) != values.size()) {
    return unexpected(SqliteError{SQLITE_RANGE, "Wrong number of parameters passed to query. Got " +
                                                    std::to_string(values.size()) + ", needed " +
                                                    std::to_string(params)});
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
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
  // A wrong value count or a failed bind carries the query label, since the SQL itself compiled.
  // The statement is returned bound but not yet stepped.
  if (auto b = bind_values(*s, binds); !b) return unexpected(analytics::read_backend(query_label, b.error().message));
  return std::move(*s);
}

std::string rfc3339_text(UtcTime t) { return format_column_time(t); }

UtcTime datetime_from_timestamp_or_now(std::string_view text) {
  // A stored time is read as RFC 3339 only; anything else is the time of
  // reading, never a lenient guess at what the text meant.
  auto t = parse_rfc3339(text);
  // Callers can't tell the fallback from a stored time, and reading the same bad text twice can
  // give two different instants.
  return t ? *t : utc_now();
}

}  // namespace orvim::persist::store::sqlite
