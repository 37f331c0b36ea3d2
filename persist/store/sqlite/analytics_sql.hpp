// Shared pieces of the SQLite analytics statements: dynamic bind lists, the
// trace-filter WHERE clause with the caller's read scope, and the store's
// time texts.
//
// WHERE clause of a filtered read (sqlite_cohort_scope_filter): the filter's
// conditions in this order, each with the next placeholder from ?1:
//   ts >= ?n, ts < ?n (time_window), agent_id_hash, agent_name,
//   deployment_domain, deployment_type, trace_level (its name),
//   signature_verified (1 or 0), schema_version, cognitive_state;
// then the read-scope predicate numbered after them, all joined with AND
// behind "WHERE". The clause is never empty: the predicate is always there.
//
// Statements are prepared anew on each call (not through the cache): their
// text depends on the filter and the caller's groups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/analytics/scope.hpp"
#include "persist/store/scope_bind/scope_bind.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/statement.hpp"
#include "persist/trace/query_records.hpp"

namespace orvim::persist::store::sqlite {

using SqlValue = std::variant<std::string, std::int64_t>;

struct WhereClause {
  std::string text;
  std::vector<SqlValue> binds;
};

// The filter's conditions alone: empty text and no values when the filter
// sets nothing, else "WHERE " and the conditions joined with " AND ".
WhereClause sqlite_trace_filter_where(const analytics::TraceFilter& filter);
// sqlite_trace_filter_where, then the caller's read-scope clause numbered
// after the filter's values.
WhereClause sqlite_cohort_scope_filter(const analytics::TraceFilter& filter, const analytics::CallerScope& scope);

// A read statement under construction in the SQLite dialect of the shared
// paging rule (persist/trace/page_rules.hpp): placeholders "?n" in the order
// values are bound, instants as their RFC 3339 text, booleans as 1 and 0.
struct SqliteQuery {
  std::vector<std::string> conds;
  std::vector<SqlValue> binds;

  std::string bind(SqlValue v) {
    binds.push_back(std::move(v));
    return "?" + std::to_string(binds.size());
  }
  std::string text(std::string_view v) { return bind(std::string(v)); }
  std::string time(UtcTime v);
  std::string i64(std::int64_t v) { return bind(v); }
  std::string flag(bool v) { return bind(std::int64_t{v ? 1 : 0}); }
  std::string int32(std::int64_t v) { return bind(v); }
  static std::string task_page_predicate(trace::TaskClass c) {
    return std::string(trace::sqlite_task_page_predicate(c));
  }
  void scope(const analytics::CallerScope& s, std::string_view scope_column, std::string_view target_column);
  // "WHERE a AND b ..." ("" without conditions).
  std::string where() const;
};

// Appends the scope's text binds.
void append_binds(std::vector<SqlValue>& out, const scope_bind::SqliteClause& clause);

// bind_values: binds ?1.. in order; a count other than the statement's
// parameter count is an error before anything is bound ("Wrong number of
// parameters passed to query. Got {}, needed {}", as the single-row read says).
Result<void, SqliteError> bind_values(Statement& s, const std::vector<SqlValue>& values);

// prepared: `sql` prepared anew with `binds` bound; a failure is read_backend
// "{prepare_label}: {cause}" or "{query_label}: {cause}".
Result<Statement, analytics::ReadError> prepared(Connection& c, std::string_view sql,
                                                 const std::vector<SqlValue>& binds, std::string_view prepare_label,
                                                 std::string_view query_label);

// The bound form of an instant: RFC 3339 with "+00:00", 0/3/6/9 digits.
std::string rfc3339_text(UtcTime t);
// A stored date-time text in UTC, or the current time when it does not parse.
UtcTime datetime_from_timestamp_or_now(std::string_view text);

}  // namespace orvim::persist::store::sqlite
