// The trace queries on Postgres: trace summaries, trace detail, tasks,
// LLM-call pages, scrub statistics, corpus shape, repository statistics, LLM
// costs and the trace-event feed over rododazaz.trace_events and
// rododazaz.trace_llm_calls, with the same results as the SQLite reads
// (store/sqlite/trace_queries.hpp) for the same rows.
//
// Each read takes one client from the pool with a single attempt (a failed
// checkout is read_backend "pool: {}") and keeps it to its last row. The
// caller's read scope is the store/scope_bind predicate in its Postgres form,
// numbered after the read's own parameters. Payload fields are read with
// ->> and a cast; the aggregates use FILTER where SQLite uses a CASE.
//
// Where the two engines differ on their own, each keeps its own rule: text
// orders and keyset comparisons follow the database's collation, and the
// task-class patterns are LIKE, which keeps the case of letters on Postgres
// (`instr` becomes POSITION). Times are microseconds on Postgres: what
// ingest stores there already is, and bound instants are truncated the same
// way when they are bound.
//
// Failures: read_invalid_argument / read_invalid_cursor as on SQLite;
// read_backend "{label}: {cause}" for statement and decoding failures, the
// cause being the server's text or "decode column {name}: {detail}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/read_query.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/store/sqlite/trace_queries.hpp"
#include "persist/trace/event_row.hpp"
#include "persist/trace/llm_call.hpp"
#include "persist/trace/query_records.hpp"
#include "persist/trace/query_scope.hpp"

// The per-trace conscience and action aggregates that the trace summary and
// the repository sample share (same names in both, each ending ", "): all
// true (BOOL_AND) and any true (BOOL_OR) over CONSCIENCE_RESULT payloads,
// the greatest action_executed and all-true success over ACTION_RESULT.
#define ORVIM_PG_CONSCIENCE_ACTION_COLUMNS \
    R"(BOOL_AND((payload->>'conscience_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') )" \
    R"(AS conscience_passed, )" \
    R"(BOOL_OR((payload->>'action_was_overridden')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') )" \
    R"(AS action_was_overridden, )" \
    R"(BOOL_AND((payload->>'entropy_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') )" \
    R"(AS entropy_passed, )" \
    R"(BOOL_AND((payload->>'coherence_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') )" \
    R"(AS coherence_passed, )" \
    R"(BOOL_AND((payload->>'optimization_veto_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') )" \
    R"(AS optimization_veto_passed, )" \
    R"(BOOL_AND((payload->>'epistemic_humility_passed')::bool) FILTER (WHERE event_type = 'CONSCIENCE_RESULT') )" \
    R"(AS epistemic_humility_passed, )" \
    R"(MAX(payload->>'action_executed') FILTER (WHERE event_type = 'ACTION_RESULT') AS selected_action, )" \
    R"(BOOL_AND((payload->>'success')::bool) FILTER (WHERE event_type = 'ACTION_RESULT') AS action_success, )"

namespace orvim::persist::store::postgres {

using trace::CallerScope;
using trace::ReadError;

Result<std::string, ReadError> pg_list_trace_summaries(PostgresBackend& backend, const CallerScope& scope,
                                                       const trace::TraceFilter& filter,
                                                       const std::optional<trace::TraceCursor>& cursor,
                                                       std::int64_t limit);
Result<std::optional<std::string>, ReadError> pg_get_trace_summary(PostgresBackend& backend, const CallerScope& scope,
                                                                   std::string_view trace_id);
Result<std::optional<std::string>, ReadError> pg_get_trace_detail(PostgresBackend& backend, const CallerScope& scope,
                                                                  std::string_view trace_id);
Result<std::string, ReadError> pg_list_tasks(PostgresBackend& backend, const CallerScope& scope,
                                             const trace::TaskFilter& filter,
                                             const std::optional<trace::TaskCursor>& cursor, std::int64_t limit);
Result<std::string, ReadError> pg_list_llm_calls(PostgresBackend& backend, const CallerScope& scope,
                                                 const trace::LlmCallFilter& filter,
                                                 const std::optional<trace::LlmCallCursor>& cursor,
                                                 std::int64_t limit);

// The trace filter's conditions over rododazaz.trace_events in field order
// (the ts window half open, then agent_id_hash, agent_name,
// deployment_domain, deployment_type, trace_level by its wire word,
// signature_verified, schema_version, cognitive_state), then the caller's
// read-scope predicate, always present; `where()` starts "WHERE ".
ReadQuery pg_trace_filter_where(const trace::TraceFilter& filter, const CallerScope& scope);

// The LLM-call filter's conditions over `lc` (the calls) and `e` (their
// parent events), in the SQLite order: lc.ts window, e.agent_id_hash,
// e.agent_name, e.deployment_domain, lc.model, lc.status, lc.trace_id,
// lc.thought_id. No read scope.
ReadQuery pg_llm_call_filter_where(const trace::LlmCallFilter& filter);

// The HAVING condition over MAX(task_id) that keeps the traces of any of
// `classes` (never empty): each class's condition in parentheses, joined by
// " OR ", the whole in parentheses; LIKE as on SQLite, case-sensitive here.
std::string pg_task_class_predicate(const std::vector<trace::TaskClass>& classes);

// The task page's condition for one class on each event's task_id, derived
// from the SQLite twin the same way.
std::string pg_task_page_predicate(trace::TaskClass c);

// The aggregate reads (trace_queries_stats.cpp). Repository statistics use
// the same cache key as on SQLite, in the cache given.
Result<std::string, ReadError> pg_aggregate_scrub_stats(PostgresBackend& backend, const CallerScope& scope,
                                                        const trace::TimeWindow& window);
Result<std::string, ReadError> pg_corpus_shape(PostgresBackend& backend, const CallerScope& scope,
                                               const trace::CorpusShapeFilter& filter);
Result<std::string, ReadError> pg_get_repository_statistics(PostgresBackend& backend, const CallerScope& scope,
                                                            const trace::RepositoryFilter& filter,
                                                            sqlite::ResultCacheRef cache);
Result<std::string, ReadError> pg_aggregate_llm_costs(PostgresBackend& backend, const CallerScope& scope,
                                                      const trace::LlmCallFilter& filter);

// The erasures (trace_queries_erasure.cpp): what the SQLite ones erase,
// counted the same way, with the failures "dsar tx: {}" / "erasure tx: {}".
Result<sqlite::AgentKeyErasure, sqlite::FountainStoreError> pg_delete_traces_for_agent(
    PostgresBackend& backend, std::string_view agent_id_hash, std::string_view signature_key_id,
    bool include_federation_key);
Result<sqlite::AgentErasure, sqlite::FountainStoreError> pg_delete_traces_for_agent_id_hash(
    PostgresBackend& backend, std::string_view agent_id_hash);

}  // namespace orvim::persist::store::postgres
