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

// The per-trace conscience and action aggregates that the trace summary and
// the repository sample share (same names in both): all true (MIN) and any
// true (MAX) over CONSCIENCE_RESULT payloads, the greatest action_executed
// and all-true success over ACTION_RESULT payloads.
#define ORVIM_TRACE_CONSCIENCE_ACTION_COLUMNS                                                                    \
  "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END) "         \
  "AS conscience_passed, "                                                                                       \
  "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.action_was_overridden') END) "     \
  "AS action_was_overridden, "                                                                                   \
  "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.entropy_passed') END) "            \
  "AS entropy_passed, "                                                                                          \
  "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END) "          \
  "AS coherence_passed, "                                                                                        \
  "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.optimization_veto_passed') END) "  \
  "AS optimization_veto_passed, "                                                                                \
  "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.epistemic_humility_passed') END) " \
  "AS epistemic_humility_passed, "                                                                               \
  "MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.action_executed') END) "               \
  "AS selected_action, "                                                                                         \
  "MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) AS action_success"

namespace orvim::persist::store::sqlite::detail {

struct Labels {
  std::string_view prepare;  // preparing
  std::string_view query;    // binding (and a parameter count that does not match)
  std::string_view row;      // stepping and mapping a row
};

inline ReadError labelled(std::string_view label, std::string_view cause) {
  return analytics::read_backend(label, cause);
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

// As run_rows, for reads whose row step names the failing column itself:
// `on_row` returns its own ReadError; only stepping failures take
// `labels.row`.
template <class F>
Result<void, ReadError> run_rows_named(LockedConnection& db, const std::string& sql,
                                       const std::vector<SqlValue>& params, const Labels& labels, F&& on_row) {
  auto stmt = prepare_bound(db, sql, params, labels);
  if (!stmt) return unexpected(std::move(stmt.error()));
  for (;;) {
    auto more = stmt->step();
    if (!more) return unexpected(labelled(labels.row, more.error().message));
    if (!*more) return {};
    if (auto r = on_row(*stmt); !r) return r;
  }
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

// Runs `sql` under the connection lock and decodes every row with `decode`
// (a row decoder returning Result<T, std::string>).
template <class T, class Decode>
Result<std::vector<T>, ReadError> collect(LockedConnection& db, const std::string& sql,
                                          const std::vector<SqlValue>& params, const Labels& labels, Decode decode) {
  std::vector<T> out;
  auto ran = run_rows(db, sql, params, labels, [&](const Statement& row) -> Result<void, std::string> {
    auto v = decode(row);
    if (!v) return unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  return out;
}

// The result-cache frame of the repository statistics on any back end: the
// key (label, filter, scope, the window's buckets); a fresh entry is served
// with cache_hit true; otherwise `samples()` (Result<std::vector<
// RepositorySample>, ReadError>) is read, the statistics built, inserted and
// returned.
template <class Samples>
Result<std::string, ReadError> repository_statistics_cached(const CallerScope& scope,
                                                            const trace::RepositoryFilter& filter,
                                                            ResultCacheRef cache, Samples samples) {
  const cache::CacheKey key = trace::cache_key_digest(
      "get_repository_statistics:v4.0", filter.cache_digest(), trace::scope_cache_digest(scope),
      filter.window.since.unix_millis(), filter.window.until.unix_millis(), cache.bucket_width);
  if (auto hit = cache.cache.get<trace::RepositoryStatistics>(cache::ResultKind::RepositoryStats, key, cache.ttl)) {
    trace::RepositoryStatistics copy = *hit;
    copy.cache_hit = true;
    return json::to_compact_string(trace::to_json(copy));
  }
  auto rows = samples();
  if (!rows) return unexpected(std::move(rows.error()));
  trace::RepositoryStatistics stats =
      trace::RepositoryStatistics::from_samples(filter.window, *rows, utc_now().unix_millis(), false);
  const std::uint64_t cost = stats.cache_cost();
  std::string text = json::to_compact_string(trace::to_json(stats));
  cache.cache.insert(cache::ResultKind::RepositoryStats, key, std::move(stats), cost);
  return text;
}

// A keyset page's text: {"items":[...],"next_cursor":C}, the cursor built
// from the last item only when the page holds exactly `limit` items.
template <class T, class Write, class Cursor>
std::string page_text(const std::vector<T>& items, std::int64_t limit, Write write, Cursor cursor_of) {
  json::Value page = json::Value::object();
  json::Value arr = json::Value::array();
  for (const auto& item : items) arr.as_array().push_back(write(item));
  trace::add_member(page, "items", std::move(arr));
  trace::add_member(page, "next_cursor",
                    std::cmp_equal(items.size(), limit) ? cursor_of(items.back()) : json::Value());
  return json::to_compact_string(page);
}

}  // namespace orvim::persist::store::sqlite::detail
