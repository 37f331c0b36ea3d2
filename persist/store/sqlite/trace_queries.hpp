// The trace queries on SQLite: the lens reads over trace_events and
// trace_llm_calls (summaries, detail, tasks, LLM calls, scrub statistics,
// corpus shape, repository statistics, LLM costs) and the two erasures.
//
// Every lens read takes the caller's resolved read scope and adds its
// predicate (query_scope.hpp) over the cohort columns of the events it reads
// (for LLM calls: of the parent event), numbered after the read's own
// parameters. Each read holds the connection lock from preparing its first
// statement to reading its last row and prepares its statements anew. Every
// caller value is a bound parameter; the SQL text holds only fixed pieces.
//
// An LLM call's parent event is the trace event whose event_id the call's
// parent_event_id names in the same trace (ingest stores the id of the
// LLM_CALL event row the call was read from); a call without one is never
// listed or counted.
//
// Stored times are RFC 3339 texts ("+00:00", 0/3/6/9 fraction digits) that
// the statements compare as text; bound instants take the same form. A
// stored time that does not parse reads as the current time.
//
// Failures: ReadError read_invalid_argument / read_invalid_cursor for the
// limit and cursor checks, read_backend "{label}: {cause}" for database and
// row failures (labels such as "list_trace_summaries prepare"); nothing is
// returned in part. The erasures fail with FountainStoreError Backend
// "dsar tx: {}" / "erasure tx: {}" and roll back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/cache/result_cache.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/trace/query_records.hpp"

namespace orvim::persist::store::sqlite {

using trace::CallerScope;
using trace::ReadError;

// The LLM-call filter's conditions, in order: lc.ts >=, lc.ts <,
// e.agent_id_hash, e.agent_name, e.deployment_domain, lc.model, lc.status
// (name), lc.trace_id, lc.thought_id, numbered from ?1; "" or "WHERE ...".
// (The trace filter's clause with the read scope is the analytics'
// sqlite_cohort_scope_filter.)
WhereClause sqlite_llm_call_filter_where(const trace::LlmCallFilter& f);

// The LLM-call filter with the join it needs: `join` is
// "JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id =
// lc.parent_event_id" when the filter names an agent field (agent_id_hash,
// agent_name, deployment_domain), else empty; `where` and `binds` as
// sqlite_llm_call_filter_where. (The lens reads always join, since their
// read scope is the parent event's.)
struct LlmCallQuery {
  std::string join;
  std::string where;
  std::vector<SqlValue> binds;
};
LlmCallQuery sqlite_list_llm_calls_query(const trace::LlmCallFilter& f);

// The summary row decoder (34 columns by name); the error is the row error.
Result<trace::TraceSummary, std::string> sqlite_row_to_trace_summary(const Statement& row);
// The sample row decoder: a column that does not read gives an absent field.
trace::RepositorySample sqlite_row_to_repository_sample(const Statement& row);

// --- Lens reads (JSON text results) ---

Result<std::string, ReadError> list_trace_summaries(GuardedConnection& conn, const CallerScope& scope,
                                                    const trace::TraceFilter& filter,
                                                    const std::optional<trace::TraceCursor>& cursor, std::int64_t limit);
Result<std::optional<std::string>, ReadError> get_trace_summary(GuardedConnection& conn, const CallerScope& scope,
                                                                std::string_view trace_id);
Result<std::optional<std::string>, ReadError> get_trace_detail(GuardedConnection& conn, const CallerScope& scope,
                                                               std::string_view trace_id);
Result<std::string, ReadError> list_tasks(GuardedConnection& conn, const CallerScope& scope,
                                          const trace::TaskFilter& filter,
                                          const std::optional<trace::TaskCursor>& cursor, std::int64_t limit);
Result<std::string, ReadError> list_llm_calls(GuardedConnection& conn, const CallerScope& scope,
                                              const trace::LlmCallFilter& filter,
                                              const std::optional<trace::LlmCallCursor>& cursor, std::int64_t limit);
Result<std::string, ReadError> aggregate_scrub_stats(GuardedConnection& conn, const CallerScope& scope,
                                                     const trace::TimeWindow& window);
Result<std::string, ReadError> corpus_shape(GuardedConnection& conn, const CallerScope& scope,
                                            const trace::CorpusShapeFilter& filter);
Result<std::string, ReadError> aggregate_llm_costs(GuardedConnection& conn, const CallerScope& scope,
                                                   const trace::LlmCallFilter& filter);

// The repository statistics, served from `cache` when an entry younger than
// `ttl` exists under the request's key (its window cut into `bucket_width`
// buckets); computed results are inserted with cache_hit false.
struct ResultCacheRef {
  cache::ResultCache& cache;
  std::chrono::seconds ttl;
  std::chrono::seconds bucket_width;
};
Result<std::string, ReadError> get_repository_statistics(GuardedConnection& conn, const CallerScope& scope,
                                                         const trace::RepositoryFilter& filter, ResultCacheRef cache);

// --- Erasure ---

struct AgentKeyErasure {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;
  std::uint64_t federation_attestations_deleted = 0;
  std::uint64_t federation_revocations_deleted = 0;
  UtcTime deleted_at;  // taken right after the commit
};

struct AgentErasure {
  std::uint64_t trace_events = 0;
  std::uint64_t trace_llm_calls = 0;
  std::uint64_t detection_events_tombstoned = 0;
  UtcTime erased_at;  // taken before the transaction; stamped into tombstones and the audit row
};

// delete_traces_for_agent: the events of (agent_id_hash, signing key), the
// LLM calls of their traces and, when asked, the agent's federation key of
// that id (identity_type "agent", identity_ref = agent_id_hash) with the
// revocations and attestations naming it, in one transaction.
Result<AgentKeyErasure, FountainStoreError> delete_traces_for_agent(GuardedConnection& conn,
                                                                    std::string_view agent_id_hash,
                                                                    std::string_view signature_key_id,
                                                                    bool include_federation_key);

// delete_traces_for_agent_id_hash: every event of the agent, the LLM calls
// of its traces, the detection events of those traces tombstoned (trace_id,
// body_sha256, canonical_bytes nulled, erased_at set, once), and a
// "trace_erasure" hard-case audit row when anything was touched.
Result<AgentErasure, FountainStoreError> delete_traces_for_agent_id_hash(GuardedConnection& conn,
                                                                         std::string_view agent_id_hash);

}  // namespace orvim::persist::store::sqlite
