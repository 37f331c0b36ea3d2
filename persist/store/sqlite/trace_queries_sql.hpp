// Statement running shared by the trace query files: prepare, bind a list of
// values (their count must match the placeholders), step and map each row,
// every failure a read_backend error under the read's own labels.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/trace_queries.hpp"

namespace orvim::persist::store::sqlite::detail {

struct Labels {
  std::string_view prepare;  // preparing
  std::string_view query;    // binding (and a parameter count that does not match)
  std::string_view row;      // stepping and mapping a row
};

inline ReadError labelled(std::string_view label, std::string_view cause) {
  return trace::read_backend(std::string(label) + ": " + std::string(cause));
}

// Prepares `sql` and binds `params`; a failure is labelled.
Result<Statement, ReadError> prepare_bound(LockedConnection& db, const std::string& sql,
                                           const std::vector<SqlValue>& params, const Labels& labels);

// Steps `stmt` to its end, calling `on_row(stmt)` (returning Result<void,
// std::string>, the row error) for each row.
template <class F>
Result<void, ReadError> each_row(Statement& stmt, std::string_view row_label, F&& on_row) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return unexpected(labelled(row_label, more.error().message));
    if (!*more) return {};
    auto r = on_row(stmt);
    if (!r) return unexpected(labelled(row_label, r.error()));
  }
}

template <class F>
Result<void, ReadError> run_rows(LockedConnection& db, const std::string& sql, const std::vector<SqlValue>& params,
                                 const Labels& labels, F&& on_row) {
  auto stmt = prepare_bound(db, sql, params, labels);
  if (!stmt) return unexpected(std::move(stmt.error()));
  return each_row(*stmt, labels.row, std::forward<F>(on_row));
}

// Appends the scope predicate over (scope_col, target_col) to `conds`,
// numbered after `params`, and its values to `params`.
void add_scope(std::vector<std::string>& conds, std::vector<SqlValue>& params, const CallerScope& scope,
               std::string_view scope_col, std::string_view target_col);

// "WHERE a AND b ..." ("" for no condition).
std::string where_of(const std::vector<std::string>& conds);

// "?{n}" for the next parameter after `params` once `value` is appended.
std::string push(std::vector<SqlValue>& params, SqlValue value);

// The limit check of the paged reads.
Result<void, ReadError> check_limit(std::int64_t limit, bool bracket_form);

}  // namespace orvim::persist::store::sqlite::detail
