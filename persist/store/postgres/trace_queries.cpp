// Trace summaries, detail, tasks, LLM-call pages and the event feed on
// Postgres; see trace_queries.hpp.
#include "persist/store/postgres/trace_queries.hpp"

#include "persist/store/postgres/rows_trace.hpp"

#include <unordered_map>

#include "persist/store/postgres/read_query.hpp"
#include "persist/store/sqlite/trace_queries_sql.hpp"
#include "persist/trace/page_rules.hpp"

namespace orvim::persist::store::postgres {

namespace {

using sqlite::detail::check_limit;
using sqlite::detail::page_text;

// The per-trace aggregate: the SQLite columns of the same names, with
// payload values read by ->> and cast, conditional aggregates by FILTER.
constexpr const char* kSummaryColumns =
    R"(MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, )"
    R"(MIN(task_id) AS task_id, MIN(agent_id_hash) AS agent_id_hash, )"
    R"(MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, )"
    R"(MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, )"
    R"(MIN(ts) AS started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, )"
    R"(MIN(schema_version) AS schema_version, BOOL_AND(signature_verified) AS signature_verified, )"
    R"(MIN(cognitive_state) AS cognitive_state, )"
    R"(MAX(payload->>'thought_type') FILTER (WHERE event_type = 'THOUGHT_START') AS thought_type, )"
    R"(MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = 'THOUGHT_START') AS thought_depth, )"
    R"(AVG((payload->>'csdma_plausibility_score')::float8) FILTER (WHERE event_type = 'DMA_RESULTS') )"
    R"(AS csdma_plausibility_score, )"
    R"(AVG((payload->>'dsdma_domain_alignment')::float8) FILTER (WHERE event_type = 'DMA_RESULTS') )"
    R"(AS dsdma_domain_alignment, )"
    R"(MAX(payload->>'dsdma_domain') FILTER (WHERE event_type = 'DMA_RESULTS') AS dsdma_domain, )"
    R"(AVG((payload->>'idma_k_eff')::float8) FILTER (WHERE event_type = 'IDMA_RESULT') AS idma_k_eff, )"
    R"(AVG((payload->>'idma_correlation_risk')::float8) FILTER (WHERE event_type = 'IDMA_RESULT') )"
    R"(AS idma_correlation_risk, )"
    R"(BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = 'IDMA_RESULT') )"
    R"(AS idma_fragility_flag, )"
    R"(MAX(payload->>'idma_phase') FILTER (WHERE event_type = 'IDMA_RESULT') AS idma_phase, )"
    ORVIM_PG_CONSCIENCE_ACTION_COLUMNS
    R"(MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS cost_usd)";


// Both joined tables have columns such as trace_id, thought_id, task_id, ts and cost_usd, so each
// one is taken from `lc` by name; left bare, they would be ambiguous to the server. The aliases
// bring back the plain names, so that a row can be decoded without knowing about the join. A
// column added here needs both the `lc.` prefix and its alias.
constexpr const char* kJoinedLlmCallColumns =
    "lc.trace_id AS trace_id, lc.thought_id AS thought_id, lc.task_id AS task_id, "
    "lc.parent_event_id AS parent_event_id, lc.parent_event_type AS parent_event_type, "
    "lc.parent_attempt_index AS parent_attempt_index, lc.attempt_index AS attempt_index, lc.ts AS ts, "
    "lc.duration_ms AS duration_ms, lc.handler_name AS handler_name, lc.service_name AS service_name, "
    "lc.model AS model, lc.base_url AS base_url, lc.response_model AS response_model, "
    "lc.prompt_tokens AS prompt_tokens, lc.completion_tokens AS completion_tokens, "
    "lc.prompt_bytes AS prompt_bytes, lc.completion_bytes AS completion_bytes, lc.cost_usd AS cost_usd, "
    "lc.status AS status, lc.error_class AS error_class, lc.attempt_count AS attempt_count, "
    "lc.retry_count AS retry_count, lc.prompt_hash AS prompt_hash, lc.prompt AS prompt, "
    "lc.response_text AS response_text";

// An inner join: a call whose parent event is not stored under the same trace drops out of the
// result. The parent is needed because the read scope and the agent filters are judged on the
// event `e`, not on the call, so every query using this text can refer to both aliases.
constexpr const char* kParentJoin =
    "FROM rododazaz.trace_llm_calls lc JOIN rododazaz.trace_events e ON e.trace_id = lc.trace_id AND "
    "e.event_id = lc.parent_event_id";

// The text a row failure adds to a read's own error: a read error's message,
// or the whole display of a store error (its "backend: " included).
const std::string& cause_of(const std::string& e) { return e; }
// Only the message is kept. The kind of the inner error is dropped, as `collect` reports each row
// failure as a Backend error of its own.
const std::string& cause_of(const ReadError& e) { return e.message; }
std::string cause_of(const sqlite::FountainStoreError& e) { return e.display(); }

// A failure with the text as it stands (a row reader's own message).
ReadError backend_text(std::string text) { return ReadError{analytics::ReadErrorKind::Backend, std::move(text)}; }

// Runs `sql` and decodes every row with `decode`. A statement failure is
// "{label}: {}"; a row failure is the reader's text, after "{row_label}: "
// when a row label is given.
template <class T, class Decode>
Result<std::vector<T>, ReadError> collect(PgConnection& db, const std::string& sql, const std::vector<PgParam>& params,
                                          std::string_view label, Decode decode, std::string_view row_label = {}) {
  // The parameters are bound in the order they were pushed, so `sql` and `params` must come from
  // the same ReadQuery, with the text finished before the call.
  auto r = db.exec(sql, params);
  if (!r) return unexpected(analytics::read_backend(label, r.error().message));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(r->rows()));
  for (int i = 0; i < r->rows(); ++i) {
    // The first row that fails to decode ends the read, and the rows already in `out` are
    // discarded. A caller gets the whole result or an error, never a shortened list.
    auto v = decode(r->row(i));
    if (!v) {
      // Without a row label the reader's text goes out unprefixed, so such a failure does not
      // carry the statement's `label`. Only the event read in `pg_get_trace_detail` passes a row
      // label.
      if (row_label.empty()) return unexpected(backend_text(cause_of(v.error())));
      return unexpected(analytics::read_backend(row_label, cause_of(v.error())));
    }
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Trace summaries

ReadQuery pg_trace_filter_where(const trace::TraceFilter& f, const CallerScope& scope) {
  // The query returned is still open: it holds conditions and their parameters but no grouping,
  // order or limit. `pg_list_trace_summaries` goes on with the same object, so that later
  // placeholders are numbered after these.
  ReadQuery q;
  trace::page_rule::trace_where(q, f, scope);
  return q;
}

namespace {

// Shared by the summary and the detail read. The scope is applied to event rows before they are
// grouped, so the aggregates cover just the events the caller may see, and a trace with none of
// them gives an empty optional, the same answer as an unknown trace_id.
Result<std::optional<trace::TraceSummary>, ReadError> one_summary(PgConnection& db, const CallerScope& scope,
                                                                  std::string_view trace_id, std::string_view label) {
  ReadQuery q;
  // `push` stores the value and gives back its placeholder. The id is pushed first and so becomes
  // $1; the scope's parameters follow it. The order of these two steps may change only together
  // with the numbering they produce.
  q.conds.push_back("trace_id = " + q.push(PgParam::text(trace_id)));
  q.scope(scope);
  auto rows = collect<trace::TraceSummary>(
      db, std::string("SELECT ") + kSummaryColumns + " FROM rododazaz.trace_events " + q.where() + " GROUP BY trace_id",
      q.params, label, pg_row_to_trace_summary);
  if (!rows) return unexpected(std::move(rows.error()));
  // Grouping on trace_id with trace_id fixed by equality yields at most one row, so `front()`
  // below is the complete answer.
  if (rows->empty()) return std::optional<trace::TraceSummary>();
  return std::optional<trace::TraceSummary>(std::move(rows->front()));
}

std::string json_text(const json::Value& v) { return json::to_compact_string(v); }

}  // namespace

Result<std::string, ReadError> pg_list_trace_summaries(PostgresBackend& backend, const CallerScope& scope,
                                                       const trace::TraceFilter& filter,
                                                       const std::optional<trace::TraceCursor>& cursor,
                                                       std::int64_t limit) {
  // The limit and the cursor version are both judged before a client is taken, so a bad request is
  // refused even when the pool has nothing to give. `pg_list_tasks` and `pg_list_llm_calls` check
  // the cursor later.
  if (auto ok = check_limit(limit, false); !ok) return unexpected(std::move(ok.error()));
  if (cursor && cursor->version != "v1")
    return unexpected(
        trace::read_invalid_cursor("cursor version " + cursor->version + " not supported (expected v1)"));
  ReadQuery q = pg_trace_filter_where(filter, scope);
  // The page rule works on `q` itself, so the SQL has to be complete before `q.params` is handed
  // to `collect`; any parameter added for the cursor is then bound too.
  const std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM rododazaz.trace_events " +
                          trace::page_rule::trace_page(q, cursor, limit);
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto items = collect<trace::TraceSummary>(**client, sql, q.params, "list_trace_summaries", pg_row_to_trace_summary);
  if (!items) return unexpected(std::move(items.error()));
  // The cursor is made from the last row given to the lambda. It pairs started_at with trace_id,
  // since several traces can start at the same instant and the time alone would not say which of
  // them was reached.
  return page_text(*items, limit, [](const auto& s) { return trace::to_json(s); }, [](const auto& last) {
    return trace::cursor_json(trace::TraceCursor{"v1", last.started_at, last.trace_id});
  });
}

Result<std::optional<std::string>, ReadError> pg_get_trace_summary(PostgresBackend& backend, const CallerScope& scope,
                                                                   std::string_view trace_id) {
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto s = one_summary(**client, scope, trace_id, "get_trace_summary");
  if (!s) return unexpected(std::move(s.error()));
  // No visible trace is a success with an empty optional; errors are kept for failures of the
  // pool, the statement or the decoding.
  if (!*s) return std::optional<std::string>();
  return std::optional<std::string>(json_text(trace::to_json(**s)));
}

Result<std::optional<std::string>, ReadError> pg_get_trace_detail(PostgresBackend& backend, const CallerScope& scope,
                                                                  std::string_view trace_id) {
  // The summary runs on a client of its own, given back before the events
  // and LLM calls share a second one.
  auto summary = [&]() -> Result<std::optional<trace::TraceSummary>, ReadError> {
    // `first` belongs to the lambda and is released when it returns, before the second checkout
    // below. Holding both at once would need two clients per request, which a pool of one could
    // not supply.
    auto first = lens_client(backend);
    if (!first) return unexpected(std::move(first.error()));
    return one_summary(**first, scope, trace_id, "get_trace_summary");
  }();
  if (!summary) return unexpected(std::move(summary.error()));
  // An unknown trace and one outside the scope both stop here, before a second client is taken.
  if (!*summary) return std::optional<std::string>();
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  PgConnection& db = **client;

  ReadQuery q;
  q.conds.push_back("trace_id = " + q.push(PgParam::text(trace_id)));
  q.scope(scope);
  // Events that share a timestamp are ordered by event_id, so repeated reads of the same rows list
  // them in the same order.
  auto events = collect<trace::TraceEventRow>(
      db,
      std::string("SELECT ") + sqlite::kTraceEventColumns + " FROM rododazaz.trace_events " + q.where() +
          " ORDER BY ts ASC, event_id ASC",
      q.params, "get_trace_detail components", pg_row_to_trace_event, "event row decode");
  if (!events) return unexpected(std::move(events.error()));
  // The summary was read by an earlier statement on another session, so the events may have been
  // erased in between. The trace is then reported as absent instead of as a summary with no
  // events.
  if (events->empty()) return std::optional<std::string>();

  ReadQuery l;
  l.conds.push_back("lc.trace_id = " + l.push(PgParam::text(trace_id)));
  // The scope columns are named through `e` because a call is visible when its parent event is.
  // The default names would not point at the joined event explicitly.
  l.scope(scope, "e.cohort_scope", "e.cohort_target_id");
  auto calls = collect<trace::TraceLlmCallRow>(
      db,
      std::string("SELECT ") + kJoinedLlmCallColumns + " " + kParentJoin + " " + l.where() +
          " ORDER BY lc.ts ASC, lc.call_id ASC",
      l.params, "get_trace_detail llm_calls", pg_row_to_llm_call);
  if (!calls) return unexpected(std::move(calls.error()));
  return std::optional<std::string>(json_text(trace::trace_detail_json(**summary, *events, *calls)));
}

// ---------------------------------------------------------------------------
// Tasks

namespace {

// Decodes the page columns only; `traces` is left for `pg_list_tasks` to fill from its second
// query. The observation is optional because the filtered MAX is NULL when a task has no
// THOUGHT_START event with a task_description.
Result<trace::TaskSummary, std::string> pg_row_to_task(const PgRow& row) {
  trace::TaskSummary t;
  auto earliest = row.time("earliest_at");
  if (!earliest) return unexpected(std::move(earliest.error()));
  auto latest = row.time("latest_at");
  if (!latest) return unexpected(std::move(latest.error()));
  auto id = row.text("task_id");
  if (!id) return unexpected(std::move(id.error()));
  auto obs = row.opt_text("initial_observation");
  if (!obs) return unexpected(std::move(obs.error()));
  t.task_id = std::move(*id);
  t.initial_observation = std::move(*obs);
  t.earliest_at = *earliest;
  t.latest_at = *latest;
  return t;
}

}  // namespace

Result<std::string, ReadError> pg_list_tasks(PostgresBackend& backend, const CallerScope& scope,
                                             const trace::TaskFilter& filter,
                                             const std::optional<trace::TaskCursor>& cursor, std::int64_t limit) {
  if (auto ok = check_limit(limit, true); !ok) return unexpected(std::move(ok.error()));
  // Here the session comes first and the cursor's version is judged once
  // the page's conditions are built, so a pool failure outranks a bad cursor.
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  ReadQuery q;
  trace::page_rule::task_where(q, filter, scope);
  if (cursor && cursor->version != "v1") {
    return unexpected(
        trace::read_invalid_cursor("TaskCursor version " + cursor->version + " unsupported; v0.5.5 ships v1"));
  }
  // If the THOUGHT_START events of a task carry different descriptions, MAX picks the greatest
  // text in the database's order, not the earliest one: of "alpha" and "beta" it gives "beta".
  const std::string sql =
      "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(payload->>'task_description') "
      "FILTER (WHERE event_type = 'THOUGHT_START') AS initial_observation FROM rododazaz.trace_events " +
      trace::page_rule::task_page(q, cursor, limit);

  auto tasks = collect<trace::TaskSummary>(**client, sql, q.params, "list_tasks page", pg_row_to_task);
  if (!tasks) return unexpected(std::move(tasks.error()));

  // The traces of the whole page come from one more statement, so a page of 50 tasks costs two
  // statements and not 51. An empty page skips it.
  if (!tasks->empty()) {
    std::vector<std::string> ids;
    for (const auto& t : *tasks) ids.push_back(t.task_id);
    ReadQuery t;
    // The ids travel as one array parameter, so the statement text does not grow with the page and
    // the scope's placeholders keep their numbers.
    t.conds.push_back("task_id = ANY(" + t.push(PgParam::text_array(ids)) + "::text[])");
    // The scope must be applied again, or traces the caller may not see would appear under a
    // visible task. The task filter is not repeated: a listed task shows all its visible traces,
    // including those outside the filter's conditions.
    t.scope(scope);
    // The _tg_ aliases keep the grouping values apart from task_id and thought_depth, which the
    // summary columns already use. A trace with events under tasks "a" and "b", both on the page,
    // is listed once, under "b" by MAX, while its summary's task_id is "a" by MIN. Traces without
    // a depth come after those that have one.
    const std::string tsql =
        std::string("SELECT MAX(task_id) AS _tg_task_id, ") + kSummaryColumns +
        ", MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = 'THOUGHT_START') AS _tg_depth "
        "FROM rododazaz.trace_events " +
        t.where() + " GROUP BY trace_id ORDER BY _tg_task_id ASC, _tg_depth ASC NULLS LAST, started_at ASC";
    // Run directly and not through `collect`, because each row is read twice: once for its
    // grouping key and once as a summary.
    auto r = (*client)->exec(tsql, t.params);
    if (!r) return unexpected(analytics::read_backend("list_tasks traces", r.error().message));
    // The map's own order does not matter: the page order stays in `tasks`, and each vector keeps
    // the order in which the SQL returned its traces.
    std::unordered_map<std::string, std::vector<trace::TraceSummary>> by_task;
    for (int i = 0; i < r->rows(); ++i) {
      auto tg = r->row(i).text("_tg_task_id");
      if (!tg) return unexpected(backend_text(std::move(tg.error())));
      auto s = pg_row_to_trace_summary(r->row(i));
      if (!s) return unexpected(backend_text(std::move(s.error().message)));
      by_task[*tg].push_back(std::move(*s));
    }
    for (auto& task : *tasks) {
      auto it = by_task.find(task.task_id);
      // The list is moved out, which relies on a task_id standing only once on the page. A task
      // whose traces were not found keeps the list it had.
      if (it != by_task.end()) task.traces = std::move(it->second);
    }
  }
  return page_text(*tasks, limit, [](const auto& t) { return trace::to_json(t); }, [](const auto& last) {
    return trace::cursor_json(trace::TaskCursor{"v1", last.earliest_at, last.task_id});
  });
}

// ---------------------------------------------------------------------------
// LLM-call pages

ReadQuery pg_llm_call_filter_where(const trace::LlmCallFilter& filter) {
  // Takes no scope, so these conditions alone must not serve a caller's read; the page below uses
  // `llm_call_where`, which is given the scope as well.
  ReadQuery q;
  trace::page_rule::llm_call_filter(q, filter);
  return q;
}

Result<std::string, ReadError> pg_list_llm_calls(PostgresBackend& backend, const CallerScope& scope,
                                                 const trace::LlmCallFilter& filter,
                                                 const std::optional<trace::LlmCallCursor>& cursor,
                                                 std::int64_t limit) {
  if (auto ok = check_limit(limit, true); !ok) return unexpected(std::move(ok.error()));
  auto client = lens_client(backend);
  if (!client) return unexpected(std::move(client.error()));
  ReadQuery q;
  trace::page_rule::llm_call_where(q, filter, scope);
  // Judged after the checkout, as in `pg_list_tasks`, so a pool failure is reported ahead of a bad
  // cursor.
  if (cursor && cursor->version != "v1") {
    return unexpected(
        trace::read_invalid_cursor("LlmCallCursor version " + cursor->version + " unsupported; v0.5.5 ships v1"));
  }
  // The column is a signed 32-bit integer: a larger index names no row.
  if (cursor && cursor->last_attempt_index > static_cast<std::uint32_t>(INT32_MAX)) {
    // 2147483647 still passes and 2147483648 is the first value refused. The comparison is made
    // unsigned, before any narrowing could turn a large index negative.
    return unexpected(trace::read_invalid_cursor("last_attempt_index " + std::to_string(cursor->last_attempt_index) +
                                                 " out of i32 range"));
  }
  const std::string sql = std::string("SELECT ") + kJoinedLlmCallColumns + " " + kParentJoin + " " +
                          trace::page_rule::llm_call_page(q, cursor, limit);
  auto calls = collect<trace::TraceLlmCallRow>(**client, sql, q.params, "list_llm_calls", pg_row_to_llm_call);
  if (!calls) return unexpected(std::move(calls.error()));
  // One trace can hold several calls with the same timestamp, so the cursor carries trace_id and
  // attempt_index next to ts.
  return page_text(*calls, limit, [](const auto& c) { return trace::llm_call_json(c); }, [](const auto& last) {
    return trace::cursor_json(trace::LlmCallCursor{"v1", last.ts, last.trace_id, last.attempt_index});
  });
}

}  // namespace orvim::persist::store::postgres
