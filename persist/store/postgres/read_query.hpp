// A read statement under construction, shared by the Postgres trace queries
// and analytics: its conditions and their bound parameters, numbered "$n" in
// the order they are added, with the caller's read-scope predicate appended
// in its Postgres form (numbered after the statement's own parameters).
// Every caller value is a parameter; the text holds only fixed pieces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/federation/read_scope.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/pool.hpp"
#include "persist/store/scope_bind/scope_bind.hpp"
#include "persist/trace/query_records.hpp"

namespace orvim::persist::store::postgres {

struct ReadQuery {
  std::vector<std::string> conds;
  std::vector<PgParam> params;

  // Adds a parameter; its placeholder.
  std::string push(PgParam p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  }
  // "column = $n" when the value is given.
  void eq(std::string_view column, const std::optional<std::string>& v) {
    if (v) conds.push_back(std::string(column) + " = " + push(PgParam::text(*v)));
  }
  // "column = ANY($n)" when the list is not empty.
  void in(std::string_view column, const std::vector<std::string>& values) {
    if (!values.empty()) conds.push_back(std::string(column) + " = ANY(" + push(PgParam::text_array(values)) + ")");
  }
  // column >= since AND column < until.
  void window(UtcTime since, UtcTime until, std::string_view column = "ts") {
    conds.push_back(std::string(column) + " >= " + push(PgParam::time(since)));
    conds.push_back(std::string(column) + " < " + push(PgParam::time(until)));
  }
  void scope(const federation::CallerScope& s, std::string_view scope_col = "cohort_scope",
             std::string_view target_col = "cohort_target_id") {
    auto c = scope_bind::postgres_scope_clause(s, scope_col, target_col, params.size());
    conds.push_back(std::move(c.text));
    for (auto& p : c.params) params.push_back(std::move(p));
  }
  // The dialect of the shared paging rule (persist/trace/page_rules.hpp):
  // instants bind as TIMESTAMPTZ, booleans as BOOLEAN, the attempt index is
  // cast to the INT of its column.
  std::string text(std::string_view v) { return push(PgParam::text(v)); }
  std::string time(UtcTime v) { return push(PgParam::time(v)); }
  std::string i64(std::int64_t v) { return push(PgParam::i64(v)); }
  std::string flag(bool v) { return push(PgParam::boolean(v)); }
  std::string int32(std::int64_t v) { return push(PgParam::i64(v)) + "::int"; }
  static std::string task_page_predicate(trace::TaskClass c);  // trace_queries_stats.cpp
  // "WHERE a AND b ..." ("" without conditions).
  std::string where() const {
    if (conds.empty()) return "";
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < conds.size(); ++i) out += (i > 0 ? " AND " : "") + conds[i];
    return out;
  }
};

// The client of a lens read: one checkout attempt; a failure is
// read_backend "pool: {}".
inline Result<PooledClient, federation::ReadError> lens_client(PostgresBackend& backend) {
  auto c = backend.pool().get();
  if (!c) return unexpected(analytics::read_backend("pool", c.error()));
  return std::move(*c);
}

}  // namespace orvim::persist::store::postgres
