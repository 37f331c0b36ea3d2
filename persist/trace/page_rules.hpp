// The paging rule of the three paged trace listings (trace summaries, tasks,
// LLM calls), written once for both back ends: which filter conditions a page
// has and in what order they take their placeholders, where the caller's read
// scope goes, how the cursor resumes, the order and the limit. Each back end
// renders it in its own dialect through a query type Q that offers:
//
//   std::vector<std::string> conds;         the conditions so far (ANDed)
//   std::string text(std::string_view v);   binds a value, returns its
//   std::string time(UtcTime v);            placeholder ("?n" / "$n"); time
//   std::string i64(std::int64_t v);        is the dialect's bound instant,
//   std::string flag(bool v);               flag its boolean, int32 an
//   std::string int32(std::int64_t v);      integer compared with an INT column
//   void scope(const CallerScope&, std::string_view scope_column,
//              std::string_view target_column);   the read-scope predicate
//   std::string where() const;              "WHERE a AND b ..." or ""
//   static std::string task_page_predicate(TaskClass c);
//
// A page is read newest first; the cursor names the last row of the previous
// page and the next page holds the rows strictly before it in that order, so
// the cursor's comparison and the ORDER BY use the same keys and the same
// (the database's) collation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persist/trace/query_records.hpp"

namespace orvim::persist::trace::page_rule {

namespace detail {

template <class Q>
void eq(Q& q, std::string_view column, const std::optional<std::string>& v) {
  if (v) q.conds.push_back(std::string(column) + " = " + q.text(*v));
}

template <class Q>
void window(Q& q, const std::optional<TimeWindow>& w, std::string_view column) {
  if (!w) return;
  q.conds.push_back(std::string(column) + " >= " + q.time(w->since));
  q.conds.push_back(std::string(column) + " < " + q.time(w->until));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Trace summaries: one row per trace_id over trace_events.

// The filter's conditions alone.
template <class Q>
void trace_filter(Q& q, const TraceFilter& f) {
  detail::window(q, f.time_window, "ts");
  detail::eq(q, "agent_id_hash", f.agent_id_hash);
  detail::eq(q, "agent_name", f.agent_name);
  detail::eq(q, "deployment_domain", f.deployment_domain);
  detail::eq(q, "deployment_type", f.deployment_type);
  if (f.trace_level) q.conds.push_back("trace_level = " + q.text(analytics::name_of(*f.trace_level)));
  if (f.signature_verified) q.conds.push_back("signature_verified = " + q.flag(*f.signature_verified));
  detail::eq(q, "schema_version", f.schema_version);
  detail::eq(q, "cognitive_state", f.cognitive_state);
}

// The filter's conditions, then the read scope (always present).
template <class Q>
void trace_where(Q& q, const TraceFilter& f, const CallerScope& scope) {
  trace_filter(q, f);
  q.scope(scope, "cohort_scope", "cohort_target_id");
}

// Everything after "FROM trace_events ": the WHERE text, the grouping, the
// cursor's resumption (started_at, trace_id) and the order and limit. The
// statement's columns name the group's MIN(ts) started_at and its trace_id
// in byte order.
template <class Q>
std::string trace_page(Q& q, const std::optional<TraceCursor>& cursor, std::int64_t limit) {
  std::string having;
  if (cursor) {
    const std::string a = q.time(cursor->last_started_at);
    const std::string b = q.text(cursor->last_trace_id);
    having = "HAVING (MIN(ts), MIN(trace_id)) < (" + a + ", " + b + ") ";
  }
  const std::string lim = q.i64(limit);
  return q.where() + " GROUP BY trace_id " + having + "ORDER BY started_at DESC, trace_id DESC LIMIT " + lim;
}

// ---------------------------------------------------------------------------
// Tasks: one row per task_id over the events that have one.

template <class Q>
void task_where(Q& q, const TaskFilter& f, const CallerScope& scope) {
  q.conds.emplace_back("task_id IS NOT NULL");
  detail::window(q, f.time_window, "ts");
  detail::eq(q, "agent_id_hash", f.agent_id_hash);
  detail::eq(q, "agent_name", f.agent_name);
  detail::eq(q, "deployment_domain", f.deployment_domain);
  if (f.task_class) q.conds.emplace_back(Q::task_page_predicate(*f.task_class));
  q.scope(scope, "cohort_scope", "cohort_target_id");
}

// Everything after "FROM trace_events ", resuming after (earliest_at,
// task_id); the statement names the group's MIN(ts) earliest_at.
template <class Q>
std::string task_page(Q& q, const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  std::string having;
  if (cursor) {
    const std::string a = q.time(cursor->last_earliest_at);
    const std::string b = q.text(cursor->last_task_id);
    having = "HAVING (MIN(ts), task_id) < (" + a + ", " + b + ") ";
  }
  const std::string lim = q.i64(limit);
  return q.where() + " GROUP BY task_id " + having + "ORDER BY earliest_at DESC, task_id DESC LIMIT " + lim;
}

// ---------------------------------------------------------------------------
// LLM calls: trace_llm_calls `lc` joined to their parent events `e`.

// The filter's conditions alone (the read scope is the caller's to add).
template <class Q>
void llm_call_filter(Q& q, const LlmCallFilter& f) {
  detail::window(q, f.time_window, "lc.ts");
  detail::eq(q, "e.agent_id_hash", f.agent_id_hash);
  detail::eq(q, "e.agent_name", f.agent_name);
  detail::eq(q, "e.deployment_domain", f.deployment_domain);
  detail::eq(q, "lc.model", f.model);
  if (f.status) q.conds.push_back("lc.status = " + q.text(as_str(*f.status)));
  detail::eq(q, "lc.trace_id", f.trace_id);
  detail::eq(q, "lc.thought_id", f.thought_id);
}

// The filter, then the read scope of the parent event.
template <class Q>
void llm_call_where(Q& q, const LlmCallFilter& f, const CallerScope& scope) {
  llm_call_filter(q, f);
  q.scope(scope, "e.cohort_scope", "e.cohort_target_id");
}

// Everything after the join: the WHERE text with the cursor's resumption
// after (ts, trace_id, attempt_index), then the order and limit.
template <class Q>
std::string llm_call_page(Q& q, const std::optional<LlmCallCursor>& cursor, std::int64_t limit) {
  if (cursor) {
    const std::string a = q.time(cursor->last_ts);
    const std::string b = q.text(cursor->last_trace_id);
    const std::string c = q.int32(std::int64_t{cursor->last_attempt_index});
    q.conds.push_back("(lc.ts, lc.trace_id, lc.attempt_index) < (" + a + ", " + b + ", " + c + ")");
  }
  const std::string lim = q.i64(limit);
  return q.where() + " ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC LIMIT " + lim;
}

}  // namespace orvim::persist::trace::page_rule
