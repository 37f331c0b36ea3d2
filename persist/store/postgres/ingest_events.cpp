// The trace-event feed on Postgres (ingest_store.hpp): what ingest stored,
// read back page by page in event_id order.
#include <utility>

#include "persist/store/postgres/ingest_store.hpp"
#include "persist/store/sqlite/trace_events.hpp"

namespace orvim::persist::store::postgres {
namespace {

// Reads one column into `field`, or returns the decoder's text.
#define ORVIM_PG_TRY(field, expr)          \
  do {                                     \
    auto v_ = (expr);                      \
    if (!v_) return unexpected(v_.error()); \
    field = std::move(*v_);                \
  } while (0)

template <class T, class F>
Result<T, std::string> named(const PgRow& row, std::string_view column, F parse, std::string_view what) {
  auto text = row.text(column);
  if (!text) return unexpected(text.error());
  auto v = parse(*text);
  if (!v) return unexpected(std::string(what) + ": " + *text);
  return *v;
}

}  // namespace

Result<trace::TraceEventRow, std::string> pg_row_to_trace_event(const PgRow& row) {
  trace::TraceEventRow r;
  ORVIM_PG_TRY(r.event_id, row.i64("event_id"));
  ORVIM_PG_TRY(r.event_type, (named<trace::ReasoningEventType>(row, "event_type", trace::reasoning_event_type_from_name,
                                                               "unknown event_type")));
  ORVIM_PG_TRY(r.trace_level,
               (named<trace::TraceLevel>(row, "trace_level", trace::trace_level_from_name, "unknown trace_level")));
  std::int32_t attempt = 0;
  ORVIM_PG_TRY(attempt, row.i32("attempt_index"));
  if (attempt < 0) return unexpected("attempt_index out of range: " + std::to_string(attempt));
  r.attempt_index = static_cast<std::uint32_t>(attempt);
  json::Value payload;
  ORVIM_PG_TRY(payload, row.json("payload"));
  r.payload = payload.is_object() ? std::move(payload) : json::Value::object();
  ORVIM_PG_TRY(r.ts, row.time("ts"));
  ORVIM_PG_TRY(r.scrub_timestamp, row.opt_time("scrub_timestamp"));
  ORVIM_PG_TRY(r.signature_verified, row.boolean("signature_verified"));
  ORVIM_PG_TRY(r.pii_scrubbed, row.boolean("pii_scrubbed"));
  ORVIM_PG_TRY(r.verification_source,
               (named<trace::VerificationSource>(row, "verification_source", trace::parse_verification_source,
                                                 "unknown verification_source")));
  ORVIM_PG_TRY(r.trace_id, row.text("trace_id"));
  ORVIM_PG_TRY(r.thought_id, row.text("thought_id"));
  ORVIM_PG_TRY(r.task_id, row.opt_text("task_id"));
  ORVIM_PG_TRY(r.step_point, row.opt_text("step_point"));
  ORVIM_PG_TRY(r.agent_name, row.opt_text("agent_name"));
  ORVIM_PG_TRY(r.agent_id_hash, row.text("agent_id_hash"));
  ORVIM_PG_TRY(r.cognitive_state, row.opt_text("cognitive_state"));
  ORVIM_PG_TRY(r.cost_llm_calls, row.opt_i32("cost_llm_calls"));
  ORVIM_PG_TRY(r.cost_tokens, row.opt_i32("cost_tokens"));
  ORVIM_PG_TRY(r.cost_usd, row.opt_f64("cost_usd"));
  ORVIM_PG_TRY(r.signature, row.text("signature"));
  ORVIM_PG_TRY(r.signing_key_id, row.text("signing_key_id"));
  ORVIM_PG_TRY(r.schema_version, row.text("schema_version"));
  ORVIM_PG_TRY(r.original_content_hash, row.opt_text("original_content_hash"));
  ORVIM_PG_TRY(r.scrub_signature, row.opt_text("scrub_signature"));
  ORVIM_PG_TRY(r.scrub_key_id, row.opt_text("scrub_key_id"));
  ORVIM_PG_TRY(r.agent_role, row.opt_text("agent_role"));
  ORVIM_PG_TRY(r.agent_template, row.opt_text("agent_template"));
  ORVIM_PG_TRY(r.deployment_domain, row.opt_text("deployment_domain"));
  ORVIM_PG_TRY(r.deployment_type, row.opt_text("deployment_type"));
  ORVIM_PG_TRY(r.deployment_region, row.opt_text("deployment_region"));
  ORVIM_PG_TRY(r.deployment_trust_mode, row.opt_text("deployment_trust_mode"));
  ORVIM_PG_TRY(r.cohort_scope, row.text("cohort_scope"));
  ORVIM_PG_TRY(r.cohort_target_id, row.opt_text("cohort_target_id"));
  ORVIM_PG_TRY(r.signature_ml_dsa_65, row.opt_text("signature_ml_dsa_65"));
  ORVIM_PG_TRY(r.pubkey_ml_dsa_65, row.opt_text("pubkey_ml_dsa_65"));
  ORVIM_PG_TRY(r.pqc_key_id, row.opt_text("pqc_key_id"));
  return r;
}

#undef ORVIM_PG_TRY


Result<std::vector<trace::TraceEventRow>, trace::StoreError> fetch_trace_events_page(
    PostgresBackend& backend, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash) {
  auto fail = [](std::string detail) {
    return unexpected(trace::StoreError{sqlite::FountainStoreErrorKind::Backend, std::move(detail)});
  };
  auto client = pg_acquire_client(backend.pool());
  if (!client) return fail(client.error().detail);
  std::vector<PgParam> params{PgParam::i64(after_event_id)};
  if (agent_id_hash) params.push_back(PgParam::text(*agent_id_hash));
  params.push_back(limit < 0 ? PgParam::null() : PgParam::i64(limit));
  const std::string sql =
      std::string("SELECT ") + sqlite::kTraceEventColumns +
      (agent_id_hash
           ? " FROM rododazaz.trace_events WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY event_id ASC LIMIT $3"
           : " FROM rododazaz.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2");
  auto res = (*client)->exec(sql, params);
  if (!res) return fail("query_map: " + res.error().message);
  std::vector<trace::TraceEventRow> rows;
  rows.reserve(static_cast<std::size_t>(res->rows()));
  for (int i = 0; i < res->rows(); ++i) {
    auto row = pg_row_to_trace_event(res->row(i));
    if (!row) return fail("row map: " + row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace orvim::persist::store::postgres
