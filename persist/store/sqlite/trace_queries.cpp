// Trace summaries, trace detail, tasks and LLM-call pages on SQLite, and the
// statement helpers the trace query files share; see trace_queries.hpp.
//
// The per-trace aggregate (kSummaryColumns): one row per trace_id over the
// events that passed the WHERE text (filter and scope), each column named
// after its TraceSummary key. Payload keys are read with json_extract inside
// a CASE on the event type, so an aggregate sees only events of that type:
//
//   thought_type, thought_depth      MAX over THOUGHT_START
//   csdma_plausibility_score,
//   dsdma_domain_alignment           AVG over DMA_RESULTS; dsdma_domain MAX
//   idma_k_eff, idma_correlation_risk AVG over IDMA_RESULT;
//   idma_fragility_flag MAX, idma_phase MAX
//   conscience_passed and the four checks  MIN over CONSCIENCE_RESULT (all
//   true); action_was_overridden MAX (any true)
//   selected_action (action_executed) MAX, action_success (success) MIN
//   over ACTION_RESULT
//   llm_calls, tokens_total, cost_usd  MAX of the cost columns
//
// JSON booleans extract as 1 and 0, so MIN is 1 only when every value is
// true and MAX is 1 when any is.
#include "persist/store/sqlite/trace_queries.hpp"

#include <unordered_map>

#include "persist/store/sqlite/trace_columns.hpp"
#include "persist/store/sqlite/trace_queries_sql.hpp"
#include "persist/store/sqlite/traces_llm_calls.hpp"
#include "persist/trace/page_rules.hpp"

namespace orvim::persist::store::sqlite {

namespace detail {

// Stops before any row is stepped, so just the prepare and query labels are passed on; errors of
// single rows are for the caller to label.
Result<Statement, ReadError> prepare_bound(LockedConnection& db, const std::string& sql,
                                           const std::vector<SqlValue>& params, const Labels& labels) {
  return prepared(*db, sql, params, labels.prepare, labels.query);
}

// The number of values already in `params` is handed to the clause builder, and the clause's own
// values are appended right after. Values bound to earlier placeholders must therefore be in
// `params` before this call. The column names are arguments because a joined statement needs them
// with a table prefix, such as "e.cohort_scope".
void add_scope(std::vector<std::string>& conds, std::vector<SqlValue>& params, const CallerScope& scope,
               std::string_view scope_col, std::string_view target_col) {
  auto clause = scope_bind::sqlite_scope_clause(scope, scope_col, target_col, params.size());
  conds.push_back(std::move(clause.text));
  append_binds(params, clause);
}

// No conditions give an empty text, so the result can be pasted into a statement either way.
// Conditions are joined as they are, without parentheses: one that contains OR must bring its own,
// or AND would bind tighter and change its meaning.
std::string where_of(const std::vector<std::string>& conds) {
  if (conds.empty()) return "";
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conds[i];
  }
  return out;
}

// Adds the value first and then uses the new size, since SQLite's numbered placeholders start at
// 1: the third value pushed returns "?3". The text must go into the same statement that `params`
// is bound to.
std::string push(std::vector<SqlValue>& params, SqlValue value) {
  params.push_back(std::move(value));
  return "?" + std::to_string(params.size());
}

Result<void, ReadError> check_limit(std::int64_t limit, bool bracket_form) {
  // Zero and negative limits are refused here, so a negative one cannot reach SQLite, where it
  // would mean no limit. Both messages spell the upper bound as a literal, so they have to change
  // together with kMaxPageLimit.
  if (limit >= 1 && limit <= federation::kMaxPageLimit) return {};
  // The two wordings belong to different callers: list_trace_summaries uses "1..=10000",
  // list_tasks and list_llm_calls the bracket form.
  return unexpected(trace::read_invalid_argument(
      (bracket_form ? "limit must be in [1, 10000], got " : "limit must be in 1..=10000, got ") +
      std::to_string(limit)));
}

}  // namespace detail

using detail::add_scope;
using detail::Labels;
using detail::push;
using detail::run_rows;
using detail::where_of;

namespace {

// Shared by the summary page, the single-trace read and the task page. The aliases are the names
// sqlite_row_to_trace_summary looks up, so rename both sides together. A CASE without ELSE gives
// NULL for other event types and aggregates skip NULL, so a trace without DMA_RESULTS events has
// NULL scores, not 0. MAX on the cost columns takes the largest value, not the sum: token counts
// of 100, 250 and 250 give 250. MIN(trace_level) compares text, so 'detailed' wins over 'generic'.
constexpr const char* kSummaryColumns =
    "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
    "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, "
    "MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, "
    "MIN(ts) AS started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, "
    "MIN(schema_version) AS schema_version, MIN(signature_verified) AS signature_verified, "
    "MIN(cognitive_state) AS cognitive_state, "
    "MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, '$.thought_type') END) AS thought_type, "
    "MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, '$.thought_depth') END) AS thought_depth, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END) "
    "AS csdma_plausibility_score, "
    "AVG(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END) "
    "AS dsdma_domain_alignment, "
    "MAX(CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain') END) AS dsdma_domain, "
    "AVG(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_k_eff') END) AS idma_k_eff, "
    "AVG(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_correlation_risk') END) "
    "AS idma_correlation_risk, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) "
    "AS idma_fragility_flag, "
    "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_phase') END) AS idma_phase, "
    ORVIM_TRACE_CONSCIENCE_ACTION_COLUMNS ", "
    "MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS tokens_total, MAX(cost_usd) AS cost_usd";

// The LLM-call columns of the joined statements, read by their plain names.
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

// An inner join on both keys: a call whose parent event is not found in the same trace drops out
// of the result. It also brings in the event's cohort columns, which the scope condition in
// get_trace_detail is written against.
constexpr const char* kParentJoin =
    "FROM trace_llm_calls lc JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";

// Adds two ways of reading to the by-name column forms: an integer that may be dropped when it
// does not fit, and a flag with a third, unset state.
class SummaryReader : public TraceColumnReader {
 public:
  using TraceColumnReader::TraceColumnReader;

  // NULL or outside the i32 range: absent (never an error).
  Result<std::optional<std::int32_t>, std::string> lenient_i32(std::string_view name) const {
    auto v = opt_int(name);
    if (!v) return unexpected(std::move(v.error()));
    if (!*v) return std::optional<std::int32_t>();
    // A value that does not fit, such as 3000000000, becomes an empty optional, the same as NULL.
    // Errors from opt_int itself were already passed on above.
    return checked_narrow<std::int32_t>(**v);
  }
  Result<std::optional<bool>, std::string> opt_flag(std::string_view name) const {
    auto v = opt_int(name);
    if (!v) return unexpected(std::move(v.error()));
    // Keeps "no such event" apart from "false": a trace without a CONSCIENCE_RESULT event leaves
    // conscience_passed unset, while a stored 0 reads as false.
    if (!*v) return std::optional<bool>();
    return std::optional<bool>(**v != 0);
  }
};

std::string json_text(const json::Value& v) { return json::to_compact_string(v); }

}  // namespace

// Columns are found by name, so their order in the SELECT is free and additional ones, such as the
// _tg_ columns of the task statement, are ignored. The order of the reads still matters: the first
// failure returns and becomes the row's error.
Result<trace::TraceSummary, std::string> sqlite_row_to_trace_summary(const Statement& row) {
  const SummaryReader c(row);
  trace::TraceSummary s;
  ORVIM_ROW_TRY(s.trace_level, c.enumerated("trace_level", trace::trace_level_from_name));
  ORVIM_ROW_TRY(s.started_at, c.time("started_at"));
  ORVIM_ROW_TRY(s.completed_at, c.time("completed_at"));
  std::optional<bool> verified;
  ORVIM_ROW_TRY(verified, c.opt_flag("signature_verified"));
  // NULL counts as not verified. The column is a MIN over the trace's events, so values of 1, 1
  // and 0 give false: one unverified event marks the whole trace as unverified.
  s.signature_verified = verified.value_or(false);
  // The depth is taken from payload JSON, so one outside 32 bits is dropped instead of failing the
  // row. The cost counts below come from table columns and go through the by-name opt_i32 instead.
  ORVIM_ROW_TRY(s.thought_depth, c.lenient_i32("thought_depth"));
  ORVIM_ROW_TRY(s.trace_id, c.text("trace_id"));
  ORVIM_ROW_TRY(s.thought_id, c.text("thought_id"));
  ORVIM_ROW_TRY(s.task_id, c.opt_text("task_id"));
  ORVIM_ROW_TRY(s.agent_id_hash, c.text("agent_id_hash"));
  ORVIM_ROW_TRY(s.agent_name, c.opt_text("agent_name"));
  ORVIM_ROW_TRY(s.agent_role, c.opt_text("agent_role"));
  ORVIM_ROW_TRY(s.deployment_domain, c.opt_text("deployment_domain"));
  ORVIM_ROW_TRY(s.deployment_type, c.opt_text("deployment_type"));
  ORVIM_ROW_TRY(s.schema_version, c.text("schema_version"));
  ORVIM_ROW_TRY(s.cognitive_state, c.opt_text("cognitive_state"));
  ORVIM_ROW_TRY(s.thought_type, c.opt_text("thought_type"));
  ORVIM_ROW_TRY(s.csdma_plausibility_score, c.opt_real("csdma_plausibility_score"));
  ORVIM_ROW_TRY(s.dsdma_domain_alignment, c.opt_real("dsdma_domain_alignment"));
  ORVIM_ROW_TRY(s.dsdma_domain, c.opt_text("dsdma_domain"));
  ORVIM_ROW_TRY(s.idma_k_eff, c.opt_real("idma_k_eff"));
  ORVIM_ROW_TRY(s.idma_correlation_risk, c.opt_real("idma_correlation_risk"));
  ORVIM_ROW_TRY(s.idma_fragility_flag, c.opt_flag("idma_fragility_flag"));
  ORVIM_ROW_TRY(s.idma_phase, c.opt_text("idma_phase"));
  ORVIM_ROW_TRY(s.conscience_passed, c.opt_flag("conscience_passed"));
  ORVIM_ROW_TRY(s.action_was_overridden, c.opt_flag("action_was_overridden"));
  ORVIM_ROW_TRY(s.entropy_passed, c.opt_flag("entropy_passed"));
  ORVIM_ROW_TRY(s.coherence_passed, c.opt_flag("coherence_passed"));
  ORVIM_ROW_TRY(s.optimization_veto_passed, c.opt_flag("optimization_veto_passed"));
  ORVIM_ROW_TRY(s.epistemic_humility_passed, c.opt_flag("epistemic_humility_passed"));
  ORVIM_ROW_TRY(s.selected_action, c.opt_text("selected_action"));
  ORVIM_ROW_TRY(s.action_success, c.opt_flag("action_success"));
  ORVIM_ROW_TRY(s.llm_calls, c.opt_i32("llm_calls"));
  ORVIM_ROW_TRY(s.tokens_total, c.opt_i32("tokens_total"));
  ORVIM_ROW_TRY(s.cost_usd, c.opt_real("cost_usd"));
  return s;
}

#undef ORVIM_ROW_TRY

// ---------------------------------------------------------------------------
// Filter builders

WhereClause sqlite_llm_call_filter_where(const trace::LlmCallFilter& f) {
  // Covers the filter alone; no caller scope is taken or applied here.
  SqliteQuery q;
  trace::page_rule::llm_call_filter(q, f);
  // Braced initializers are evaluated from left to right, so the text is taken from `q` before its
  // binds are moved out.
  return WhereClause{q.where(), std::move(q.binds)};
}

LlmCallQuery sqlite_list_llm_calls_query(const trace::LlmCallFilter& f) {
  WhereClause w = sqlite_llm_call_filter_where(f);
  LlmCallQuery q;
  // The events table is joined only when one of these three filters is set; otherwise `join` stays
  // empty. The text uses the alias lc, so the statement it goes into must name trace_llm_calls
  // that way.
  if (f.agent_id_hash || f.agent_name || f.deployment_domain) {
    q.join = "JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
  }
  q.where = std::move(w.text);
  q.binds = std::move(w.binds);
  return q;
}

// ---------------------------------------------------------------------------
// Trace summaries

Result<std::string, ReadError> list_trace_summaries(GuardedConnection& conn, const CallerScope& scope,
                                                    const trace::TraceFilter& filter,
                                                    const std::optional<trace::TraceCursor>& cursor,
                                                    std::int64_t limit) {
  // The limit and the cursor version are checked before the connection is locked, so a bad request
  // does not wait for or hold up other readers.
  if (auto ok = detail::check_limit(limit, false); !ok) return unexpected(std::move(ok.error()));
  if (cursor && cursor->version != "v1")
    return unexpected(
        trace::read_invalid_cursor("cursor version " + cursor->version + " not supported (expected v1)"));
  // One query object collects the conditions and their values. The filter and scope go in first,
  // then trace_page adds the cursor and limit; q.binds is read only after the whole text is built,
  // so placeholders and values match.
  SqliteQuery q;
  trace::page_rule::trace_where(q, filter, scope);
  const std::string sql =
      std::string("SELECT ") + kSummaryColumns + " FROM trace_events " + trace::page_rule::trace_page(q, cursor, limit);
  auto items = [&] {
    auto db = conn.lock();  // released before the page is written
    return detail::collect<trace::TraceSummary>(
      db, sql, q.binds,
      Labels{"list_trace_summaries prepare", "list_trace_summaries query", "list_trace_summaries row"},
      sqlite_row_to_trace_summary);
  }();
  if (!items) return unexpected(std::move(items.error()));
  // The second function writes the cursor from a row the page hands it. It carries trace_id beside
  // started_at, so two traces that start at the same moment still give different cursors.
  return detail::page_text(*items, limit, [](const auto& s) { return trace::to_json(s); }, [](const auto& last) {
    return trace::cursor_json(trace::TraceCursor{"v1", last.started_at, last.trace_id});
  });
}

namespace {

// The one-trace aggregate under the caller's scope; none when no visible
// event of the trace exists.
Result<std::optional<trace::TraceSummary>, ReadError> one_summary(LockedConnection& db, const CallerScope& scope,
                                                                  std::string_view trace_id, const Labels& labels) {
  // The trace id must be the first value because the condition below names it as ?1 literally; the
  // scope's values follow it.
  std::vector<SqlValue> params{std::string(trace_id)};
  std::vector<std::string> conds{"trace_id = ?1"};
  add_scope(conds, params, scope, "cohort_scope", "cohort_target_id");
  // GROUP BY matters even for one trace: without it, an aggregate over no events still returns one
  // row, full of NULLs, and decoding it would fail. With it, no visible event means no row, and
  // `out` stays empty.
  const std::string sql =
      std::string("SELECT ") + kSummaryColumns + " FROM trace_events " + where_of(conds) + " GROUP BY trace_id";
  std::optional<trace::TraceSummary> out;
  auto ran = run_rows(db, sql, params, labels, [&](const Statement& row) -> Result<void, std::string> {
    auto s = sqlite_row_to_trace_summary(row);
    if (!s) return unexpected(std::move(s.error()));
    // Runs at most once, as the condition on trace_id leaves a single group.
    out = std::move(*s);
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  return out;
}

}  // namespace

Result<std::optional<std::string>, ReadError> get_trace_summary(GuardedConnection& conn, const CallerScope& scope,
                                                                std::string_view trace_id) {
  auto db = conn.lock();
  // The second and third labels are the same, so a failure while running the query and one while
  // decoding its row read alike.
  auto s = one_summary(db, scope, trace_id,
                       Labels{"get_trace_summary prepare", "get_trace_summary query", "get_trace_summary query"});
  if (!s) return unexpected(std::move(s.error()));
  // A trace that does not exist and one outside the caller's scope give the same empty result, so
  // the caller cannot tell them apart.
  if (!*s) return std::optional<std::string>();
  return std::optional<std::string>(json_text(trace::to_json(**s)));
}

Result<std::optional<std::string>, ReadError> get_trace_detail(GuardedConnection& conn, const CallerScope& scope,
                                                               std::string_view trace_id) {
  // Held across all three statements, so no other user of this connection can write between them
  // and the summary, events and calls describe the same state.
  auto db = conn.lock();
  auto summary = one_summary(db, scope, trace_id,
                             Labels{"get_trace_detail summary prepare", "get_trace_detail summary",
                                    "get_trace_detail summary"});
  if (!summary) return unexpected(std::move(summary.error()));
  // Nothing visible: the two larger reads are skipped.
  if (!*summary) return std::optional<std::string>();

  // The same condition and scope as in one_summary, so the events listed are the ones the summary
  // was computed from. The values are built anew because each statement numbers its own
  // placeholders.
  std::vector<SqlValue> params{std::string(trace_id)};
  std::vector<std::string> conds{"trace_id = ?1"};
  add_scope(conds, params, scope, "cohort_scope", "cohort_target_id");
  // event_id settles the order of events with equal times. The decoder used here parses each
  // payload at once, so a single payload that is not JSON fails the whole detail, unlike the event
  // feed, which defers it.
  auto events = detail::collect<trace::TraceEventRow>(
      db, std::string("SELECT ") + kTraceEventColumns + " FROM trace_events " + where_of(conds) +
              " ORDER BY ts ASC, event_id ASC",
      params,
      Labels{"get_trace_detail components prepare", "get_trace_detail components query",
             "get_trace_detail components row"},
      sqlite_row_to_trace_event);
  if (!events) return unexpected(std::move(events.error()));
  if (events->empty()) return std::optional<std::string>();

  // Both joined tables have a trace_id, hence the prefix. The scope is tested on the parent event,
  // so a call is visible exactly when the event it hangs from is.
  std::vector<SqlValue> lparams{std::string(trace_id)};
  std::vector<std::string> lconds{"lc.trace_id = ?1"};
  add_scope(lconds, lparams, scope, "e.cohort_scope", "e.cohort_target_id");
  // Calls with equal times are ordered by call_id, which is used for sorting only and is not among
  // the selected columns.
  auto calls = detail::collect<trace::TraceLlmCallRow>(
      db,
      std::string("SELECT ") + kJoinedLlmCallColumns + " " + kParentJoin + " " + where_of(lconds) +
          " ORDER BY lc.ts ASC, lc.call_id ASC",
      lparams, Labels{"get_trace_detail llm prepare", "get_trace_detail llm query", "get_trace_detail llm row"},
      sqlite_row_to_llm_call);
  if (!calls) return unexpected(std::move(calls.error()));
  return std::optional<std::string>(json_text(trace::trace_detail_json(**summary, *events, *calls)));
}

// ---------------------------------------------------------------------------
// Tasks

namespace {

// Declared ahead because list_tasks uses it before its definition. Both unnamed namespaces are the
// same one within this file, so this is the function defined further down.
Result<void, ReadError> load_tasks(GuardedConnection& conn, const CallerScope& scope, const std::string& sql,
                                   const std::vector<SqlValue>& params, std::vector<trace::TaskSummary>& tasks);

}  // namespace

Result<std::string, ReadError> list_tasks(GuardedConnection& conn, const CallerScope& scope,
                                          const trace::TaskFilter& filter,
                                          const std::optional<trace::TaskCursor>& cursor, std::int64_t limit) {
  if (auto ok = detail::check_limit(limit, true); !ok) return unexpected(std::move(ok.error()));
  if (cursor && cursor->version != "v1")
    return unexpected(trace::read_invalid_cursor("TaskCursor version " + cursor->version + " unsupported; v1 only"));
  SqliteQuery q;
  trace::page_rule::task_where(q, filter, scope);
  // The times and the observation cover only events that pass the filter and scope. If several
  // THOUGHT_START events carry a description, MAX keeps the one that sorts last as text, not the
  // latest in time; with none, the observation is NULL.
  const std::string sql =
      "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(CASE WHEN event_type = 'THOUGHT_START' "
      "THEN json_extract(payload, '$.task_description') END) AS initial_observation FROM trace_events " +
      trace::page_rule::task_page(q, cursor, limit);

  std::vector<trace::TaskSummary> tasks;
  // Runs the page statement and attaches each task's traces; the lock is taken and released
  // inside, before the page text is written.
  if (auto loaded = load_tasks(conn, scope, sql, q.binds, tasks); !loaded) return unexpected(std::move(loaded.error()));

  // The cursor pairs earliest_at with task_id, so tasks that begin at the same moment remain
  // distinct.
  return detail::page_text(tasks, limit, [](const auto& t) { return trace::to_json(t); }, [](const auto& last) {
    return trace::cursor_json(trace::TaskCursor{"v1", last.earliest_at, last.task_id});
  });
}

namespace {

// The page statement, then the traces of its tasks, under one lock hold.
Result<void, ReadError> load_tasks(GuardedConnection& conn, const CallerScope& scope, const std::string& sql,
                                   const std::vector<SqlValue>& params, std::vector<trace::TaskSummary>& tasks) {
  // One hold for both statements, so the traces are looked up in the state the task page was read
  // from, as far as users of this connection go.
  auto db = conn.lock();
  auto ran = run_rows(db, sql, params, Labels{"list_tasks page prepare", "list_tasks page query", "list_tasks page row"},
                      [&](const Statement& row) -> Result<void, std::string> {
                        const TraceColumnReader c(row);
                        trace::TaskSummary t;
                        // The checks are written out because ORVIM_ROW_TRY is undefined above. The
                        // task is filled only after all four columns have been read, so a bad row
                        // adds nothing to `tasks`.
                        auto earliest = c.time("earliest_at");
                        if (!earliest) return unexpected(std::move(earliest.error()));
                        auto latest = c.time("latest_at");
                        if (!latest) return unexpected(std::move(latest.error()));
                        auto id = c.text("task_id");
                        if (!id) return unexpected(std::move(id.error()));
                        auto obs = c.opt_text("initial_observation");
                        if (!obs) return unexpected(std::move(obs.error()));
                        t.task_id = std::move(*id);
                        t.initial_observation = std::move(*obs);
                        t.earliest_at = *earliest;
                        t.latest_at = *latest;
                        tasks.push_back(std::move(t));
                        return {};
                      });
  if (!ran) return unexpected(std::move(ran.error()));

  // An empty page has no ids to look up, so the second statement is not run.
  if (!tasks.empty()) {
    // One bound value per task: two tasks give "?1,?2", with the scope's values following. The
    // number of placeholders grows with the page, and SQLite caps how many one statement may have,
    // so keep that in mind when raising the page limit.
    std::vector<SqlValue> tparams;
    std::string in;
    for (const auto& t : tasks) {
      if (!in.empty()) in += ",";
      in += push(tparams, t.task_id);
    }
    std::vector<std::string> tconds{"task_id IN (" + in + ")"};
    // The scope is applied again because a task may be visible through one event while others with
    // the same task_id are not; those must not enter the traces. It comes after the ids so that
    // its placeholders follow theirs.
    add_scope(tconds, tparams, scope, "cohort_scope", "cohort_target_id");
    // The task filter is not repeated: the summaries cover all events of these tasks within the
    // scope, also ones the filter left out of the page statement. Traces come shallowest first.
    // SQLite sorts NULL before numbers, so the IS NULL key, 0 or 1, moves traces without a depth
    // to the end: depths 2, NULL, 0 come out as 0, 2, NULL. started_at then orders equal depths.
    const std::string tsql =
        std::string("SELECT MAX(task_id) AS _tg_task_id, ") + kSummaryColumns +
        ", MAX(CASE WHEN event_type = 'THOUGHT_START' THEN json_extract(payload, '$.thought_depth') END) AS _tg_depth "
        "FROM trace_events " +
        where_of(tconds) +
        " GROUP BY trace_id ORDER BY _tg_task_id ASC, _tg_depth IS NULL ASC, _tg_depth ASC, started_at ASC";
    // Rows are appended as they arrive, so each list keeps the statement's order. The map's own
    // order has no effect, since the tasks are walked below.
    std::unordered_map<std::string, std::vector<trace::TraceSummary>> by_task;
    // The row function returns a finished ReadError here instead of a text, which lets the task id
    // and the summary fail under different labels.
    auto ran_traces = detail::run_rows_named(
        db, tsql, tparams, Labels{"list_tasks traces prepare", "list_tasks traces query", "list_tasks traces row"},
        [&](const Statement& row) -> Result<void, ReadError> {
          // MAX(task_id) gives each trace one task even if its events name several; the trace then
          // appears under that task alone.
          auto tg = ColumnReader(row).text("_tg_task_id");
          if (!tg) return unexpected(detail::labelled("list_tasks _tg_task_id", tg.error()));
          auto s = sqlite_row_to_trace_summary(row);
          if (!s) return unexpected(detail::labelled("list_tasks trace decode", s.error()));
          by_task[*tg].push_back(std::move(*s));
          return {};
        });
    if (!ran_traces) return unexpected(std::move(ran_traces.error()));
    // Walking `tasks` keeps the page order that the cursor is based on.
    for (auto& t : tasks) {
      auto it = by_task.find(t.task_id);
      // A task without an entry keeps the trace list it had, so it still appears on the page.
      if (it != by_task.end()) {
        // The list is moved, not copied, and its entry is then erased so the emptied list is not
        // met again.
        t.traces = std::move(it->second);
        by_task.erase(it);
      }
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// LLM-call pages

Result<std::string, ReadError> list_llm_calls(GuardedConnection& conn, const CallerScope& scope,
                                              const trace::LlmCallFilter& filter,
                                              const std::optional<trace::LlmCallCursor>& cursor, std::int64_t limit) {
  // As in the other lists, arguments are checked before locking; this one uses the bracket wording
  // for the limit.
  if (auto ok = detail::check_limit(limit, true); !ok) return unexpected(std::move(ok.error()));
  if (cursor && cursor->version != "v1")
    return unexpected(
        trace::read_invalid_cursor("LlmCallCursor version " + cursor->version + " unsupported; v1 only"));
  // The filter and scope are added before the cursor and limit, so the binds match the finished
  // text. This statement joins the parent event whatever the filter holds, unlike
  // sqlite_list_llm_calls_query, which joins on demand; a call without a matching parent event is
  // therefore not listed.
  SqliteQuery q;
  trace::page_rule::llm_call_where(q, filter, scope);
  const std::string sql = std::string("SELECT ") + kJoinedLlmCallColumns + " " + kParentJoin + " " +
                          trace::page_rule::llm_call_page(q, cursor, limit);
  auto calls = [&] {
    auto db = conn.lock();  // released before the page is written
    return detail::collect<trace::TraceLlmCallRow>(
      db, sql, q.binds, Labels{"list_llm_calls prepare", "list_llm_calls query", "list_llm_calls row"},
      sqlite_row_to_llm_call);
  }();
  if (!calls) return unexpected(std::move(calls.error()));
  // Three parts are needed to mark a place: one trace can have several calls with the same time,
  // and attempt_index helps to tell those apart.
  return detail::page_text(*calls, limit, [](const auto& c) { return trace::llm_call_json(c); }, [](const auto& last) {
    return trace::cursor_json(trace::LlmCallCursor{"v1", last.ts, last.trace_id, last.attempt_index});
  });
}

}  // namespace orvim::persist::store::sqlite
