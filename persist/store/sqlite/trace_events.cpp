// Trace-event rows and the paged event feed on SQLite (trace_events.hpp).
#include "persist/store/sqlite/trace_events.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/trace_columns.hpp"

namespace orvim::persist::store::sqlite {

std::string_view FountainStoreError::code() const {
  switch (kind) {
    case FountainStoreErrorKind::NotImplemented: return "store_not_implemented";
    case FountainStoreErrorKind::Backend: return "store_backend";
    case FountainStoreErrorKind::Migration: return "store_migration";
  }
  return "store_backend";
}

std::string FountainStoreError::display() const {
  switch (kind) {
    case FountainStoreErrorKind::NotImplemented: return "not implemented: " + detail;
    case FountainStoreErrorKind::Backend: return "backend: " + detail;
    case FountainStoreErrorKind::Migration: return "migration: " + detail;
  }
  return "backend: " + detail;
}

using trace::TraceEventRow;

Result<TraceEventRow, std::string> sqlite_row_to_trace_event(const Statement& row) {
  const TraceColumnReader c(row);
  TraceEventRow r;
  ORVIM_ROW_TRY(r.event_id, c.integer("event_id"));
  ORVIM_ROW_TRY(r.event_type, c.enumerated("event_type", trace::reasoning_event_type_from_name));
  ORVIM_ROW_TRY(r.trace_level, c.enumerated("trace_level", trace::trace_level_from_name));
  ORVIM_ROW_TRY(r.attempt_index, c.attempt_index());
  ORVIM_ROW_TRY(r.payload, c.payload());
  ORVIM_ROW_TRY(r.ts, c.time("ts"));
  ORVIM_ROW_TRY(r.scrub_timestamp, c.opt_time("scrub_timestamp"));
  ORVIM_ROW_TRY(r.signature_verified, c.boolean("signature_verified"));
  ORVIM_ROW_TRY(r.pii_scrubbed, c.boolean("pii_scrubbed"));
  ORVIM_ROW_TRY(r.verification_source, c.enumerated("verification_source", trace::parse_verification_source));
  ORVIM_ROW_TRY(r.trace_id, c.text("trace_id"));
  ORVIM_ROW_TRY(r.thought_id, c.text("thought_id"));
  ORVIM_ROW_TRY(r.task_id, c.opt_text("task_id"));
  ORVIM_ROW_TRY(r.step_point, c.opt_text("step_point"));
  ORVIM_ROW_TRY(r.agent_name, c.opt_text("agent_name"));
  ORVIM_ROW_TRY(r.agent_id_hash, c.text("agent_id_hash"));
  ORVIM_ROW_TRY(r.cognitive_state, c.opt_text("cognitive_state"));
  ORVIM_ROW_TRY(r.cost_llm_calls, c.opt_i32("cost_llm_calls"));
  ORVIM_ROW_TRY(r.cost_tokens, c.opt_i32("cost_tokens"));
  ORVIM_ROW_TRY(r.cost_usd, c.opt_real("cost_usd"));
  ORVIM_ROW_TRY(r.signature, c.text("signature"));
  ORVIM_ROW_TRY(r.signing_key_id, c.text("signing_key_id"));
  ORVIM_ROW_TRY(r.schema_version, c.text("schema_version"));
  ORVIM_ROW_TRY(r.original_content_hash, c.opt_text("original_content_hash"));
  ORVIM_ROW_TRY(r.scrub_signature, c.opt_text("scrub_signature"));
  ORVIM_ROW_TRY(r.scrub_key_id, c.opt_text("scrub_key_id"));
  ORVIM_ROW_TRY(r.agent_role, c.opt_text("agent_role"));
  ORVIM_ROW_TRY(r.agent_template, c.opt_text("agent_template"));
  ORVIM_ROW_TRY(r.deployment_domain, c.opt_text("deployment_domain"));
  ORVIM_ROW_TRY(r.deployment_type, c.opt_text("deployment_type"));
  ORVIM_ROW_TRY(r.deployment_region, c.opt_text("deployment_region"));
  ORVIM_ROW_TRY(r.deployment_trust_mode, c.opt_text("deployment_trust_mode"));
  ORVIM_ROW_TRY(r.cohort_scope, c.text("cohort_scope"));
  ORVIM_ROW_TRY(r.cohort_target_id, c.opt_text("cohort_target_id"));
  ORVIM_ROW_TRY(r.signature_ml_dsa_65, c.opt_text("signature_ml_dsa_65"));
  ORVIM_ROW_TRY(r.pubkey_ml_dsa_65, c.opt_text("pubkey_ml_dsa_65"));
  ORVIM_ROW_TRY(r.pqc_key_id, c.opt_text("pqc_key_id"));
  return r;
}

#undef ORVIM_ROW_TRY

Result<std::vector<TraceEventRow>, FountainStoreError> fetch_trace_events_page(
    GuardedConnection& conn, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash) {
  auto backend = [](std::string detail) {
    return unexpected(FountainStoreError{FountainStoreErrorKind::Backend, std::move(detail)});
  };
  const std::string sql =
      std::string("SELECT ") + kTraceEventColumns +
      (agent_id_hash ? " FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id ASC LIMIT ?3"
                     : " FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2");
  auto locked = conn.lock();
  // Prepared on each call, like every trace read: a page holds many rows,
  // so preparing is a small share of the call.
  auto stmt = locked->prepare(sql);
  if (!stmt) return backend(with_context("prepare", stmt.error()));
  auto bound = agent_id_hash ? stmt->bind_all(after_event_id, *agent_id_hash, limit)
                             : stmt->bind_all(after_event_id, limit);
  if (!bound) return backend(with_context("query_map", bound.error()));
  std::vector<TraceEventRow> rows;
  // A page is usually full: one allocation instead of moving the rows on
  // every growth (bounded, since the limit is the caller's).
  if (limit > 0) rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 10000)));
  for (;;) {
    auto more = stmt->step();
    if (!more) return backend(with_context("row map", more.error()));
    if (!*more) break;
    auto row = sqlite_row_to_trace_event(*stmt);
    if (!row) return backend("row map: " + row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace orvim::persist::store::sqlite
