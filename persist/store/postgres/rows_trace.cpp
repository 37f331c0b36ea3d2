// Trace, LLM-call, aggregate and calibration row decoders (see rows_trace.hpp).
#include "persist/store/postgres/rows_trace.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "persist/trace/records.hpp"

namespace orvim::persist::store::postgres {

namespace {

// Reads one column into `field`, or returns the decoder's error made by
// `fail` from the column's text.
#define ORVIM_PG_TRY(field, expr)                                      \
  do {                                                                 \
    auto pg_try_value_ = (expr);                                       \
    if (!pg_try_value_) return unexpected(fail(pg_try_value_.error())); \
    field = std::move(*pg_try_value_);                                 \
  } while (0)

// Serves as `fail` in pg_row_to_trace_event, giving column faults and unknown words alike the
// Backend kind.
sqlite::FountainStoreError store_backend(std::string text) {
  return sqlite::FountainStoreError{sqlite::FountainStoreErrorKind::Backend, std::move(text)};
}

// The qualifier on the inner call matters: without it the name would find this function again and
// recurse without end.
trace::ReadError read_backend(std::string text) { return trace::read_backend(std::move(text)); }

// The stored word in `column` as `parse` reads it; another word fails with
// `unknown` followed by the stored text.
template <class Parse>
auto word_of(const PgRow& row, std::string_view column, Parse parse, std::string_view unknown)
    -> Result<typename std::invoke_result_t<Parse, std::string_view>::value_type, std::string> {
  // A getter failure and an unknown word both leave as plain text, so the caller's `fail` wraps
  // them alike. A stored trace_level of `verbose`, for example, gives "unknown trace_level:
  // verbose". The return type is taken from the optional that `parse` yields, so one template
  // serves every word list.
  auto text = row.text(column);
  if (!text) return unexpected(std::move(text.error()));
  const auto v = parse(*text);
  if (!v) return unexpected(std::string(unknown) + *text);
  return *v;
}

// An INTEGER index that cannot be below zero: "{column} {value} negative"
// and `why` when it is.
Result<std::uint32_t, std::string> index_of(const PgRow& row, std::string_view column, std::string_view why = "") {
  auto v = row.i32(column);
  if (!v) return unexpected(std::move(v.error()));
  // The sign is tested before the cast, since -1 would otherwise become index 4294967295. `why` is
  // appended directly after "negative", so a caller that passes one must begin it with its own
  // space.
  if (*v < 0) return unexpected(std::string(column) + " " + std::to_string(*v) + " negative" + std::string(why));
  return static_cast<std::uint32_t>(*v);
}

// The per-trace conscience and action aggregates that summaries and
// repository samples both select (ORVIM_PG_CONSCIENCE_ACTION_COLUMNS), into
// the fields of the same names; the first column that does not read is the
// text.
template <class Record>
Result<void, std::string> read_conscience_and_action(const PgRow& row, Record& s) {
  // ORVIM_PG_TRY looks up `fail` by name in the enclosing scope. Here it returns the text
  // untouched, because this helper's error is a string and the calling decoder wraps it once in
  // its own error type.
  const auto fail = [](std::string text) { return text; };
  // All eight reads use opt_ getters, so a NULL aggregate gives an empty field, distinct from a
  // stored false. A record type used with this template needs fields of exactly these names.
  ORVIM_PG_TRY(s.conscience_passed, row.opt_boolean("conscience_passed"));
  ORVIM_PG_TRY(s.action_was_overridden, row.opt_boolean("action_was_overridden"));
  ORVIM_PG_TRY(s.entropy_passed, row.opt_boolean("entropy_passed"));
  ORVIM_PG_TRY(s.coherence_passed, row.opt_boolean("coherence_passed"));
  ORVIM_PG_TRY(s.optimization_veto_passed, row.opt_boolean("optimization_veto_passed"));
  ORVIM_PG_TRY(s.epistemic_humility_passed, row.opt_boolean("epistemic_humility_passed"));
  ORVIM_PG_TRY(s.selected_action, row.opt_text("selected_action"));
  ORVIM_PG_TRY(s.action_success, row.opt_boolean("action_success"));
  return {};
}

}  // namespace

Result<trace::TraceEventRow, sqlite::FountainStoreError> pg_row_to_trace_event(const PgRow& row) {
  // Choosing `fail` once fixes the error type of every ORVIM_PG_TRY below; without this local the
  // macro would not compile.
  const auto fail = store_backend;
  trace::TraceEventRow r;
  // The commas inside the word_of call are shielded by its parentheses, so the macro still sees
  // two arguments. The checked columns come before the plain ones, so a row with both an unknown
  // event_type and an unreadable ts is reported for its event_type.
  ORVIM_PG_TRY(r.event_type, word_of(row, "event_type", trace::reasoning_event_type_from_name,
                                     "unknown event_type in trace_events row: "));
  ORVIM_PG_TRY(r.trace_level, word_of(row, "trace_level", trace::trace_level_from_name, "unknown trace_level: "));
  ORVIM_PG_TRY(r.verification_source, word_of(row, "verification_source", trace::parse_verification_source,
                                              "unknown verification_source in trace_events row: "));
  // A stored -1 gives "attempt_index -1 negative — schema CHECK should have rejected", while 0 is
  // a valid first index.
  ORVIM_PG_TRY(r.attempt_index, index_of(row, "attempt_index", " — schema CHECK should have rejected"));
  // The value goes through a local so that its shape can be tested before it reaches the record. A
  // JSON array such as [1,2], or a JSON null, is replaced by an empty object, so code using
  // `r.payload` can rely on an object.
  json::Value payload;
  ORVIM_PG_TRY(payload, row.json("payload"));
  r.payload = payload.is_object() ? std::move(payload) : json::Value::object();
  // From here on the getter alone decides how NULL is treated: a plain getter fails the whole row,
  // an opt_ getter leaves the field empty. Swapping one for the other changes which stored rows
  // can be read.
  ORVIM_PG_TRY(r.event_id, row.i64("event_id"));
  ORVIM_PG_TRY(r.trace_id, row.text("trace_id"));
  ORVIM_PG_TRY(r.thought_id, row.text("thought_id"));
  ORVIM_PG_TRY(r.task_id, row.opt_text("task_id"));
  ORVIM_PG_TRY(r.step_point, row.opt_text("step_point"));
  ORVIM_PG_TRY(r.ts, row.time("ts"));
  ORVIM_PG_TRY(r.agent_name, row.opt_text("agent_name"));
  ORVIM_PG_TRY(r.agent_id_hash, row.text("agent_id_hash"));
  ORVIM_PG_TRY(r.cognitive_state, row.opt_text("cognitive_state"));
  ORVIM_PG_TRY(r.cost_llm_calls, row.opt_i32("cost_llm_calls"));
  ORVIM_PG_TRY(r.cost_tokens, row.opt_i32("cost_tokens"));
  ORVIM_PG_TRY(r.cost_usd, row.opt_f64("cost_usd"));
  ORVIM_PG_TRY(r.signature, row.text("signature"));
  ORVIM_PG_TRY(r.signing_key_id, row.text("signing_key_id"));
  // This is the flag as stored; the decoder does not verify the signature itself.
  ORVIM_PG_TRY(r.signature_verified, row.boolean("signature_verified"));
  ORVIM_PG_TRY(r.schema_version, row.text("schema_version"));
  ORVIM_PG_TRY(r.pii_scrubbed, row.boolean("pii_scrubbed"));
  ORVIM_PG_TRY(r.original_content_hash, row.opt_text("original_content_hash"));
  ORVIM_PG_TRY(r.scrub_signature, row.opt_text("scrub_signature"));
  ORVIM_PG_TRY(r.scrub_key_id, row.opt_text("scrub_key_id"));
  ORVIM_PG_TRY(r.scrub_timestamp, row.opt_time("scrub_timestamp"));
  ORVIM_PG_TRY(r.agent_role, row.opt_text("agent_role"));
  ORVIM_PG_TRY(r.agent_template, row.opt_text("agent_template"));
  ORVIM_PG_TRY(r.deployment_domain, row.opt_text("deployment_domain"));
  ORVIM_PG_TRY(r.deployment_type, row.opt_text("deployment_type"));
  ORVIM_PG_TRY(r.deployment_region, row.opt_text("deployment_region"));
  ORVIM_PG_TRY(r.deployment_trust_mode, row.opt_text("deployment_trust_mode"));
  ORVIM_PG_TRY(r.cohort_scope, row.text("cohort_scope"));
  ORVIM_PG_TRY(r.cohort_target_id, row.opt_text("cohort_target_id"));
  // These three are read independently, so a row may carry one without the others, and the decoder
  // does not test that they belong together.
  ORVIM_PG_TRY(r.signature_ml_dsa_65, row.opt_text("signature_ml_dsa_65"));
  ORVIM_PG_TRY(r.pubkey_ml_dsa_65, row.opt_text("pubkey_ml_dsa_65"));
  ORVIM_PG_TRY(r.pqc_key_id, row.opt_text("pqc_key_id"));
  return r;
}

Result<trace::TraceLlmCallRow, trace::ReadError> pg_row_to_llm_call(const PgRow& row) {
  const auto fail = read_backend;
  trace::TraceLlmCallRow r;
  // The parent's type is parsed with the same word list as event_type in pg_row_to_trace_event, so
  // a name added there is accepted by both decoders.
  ORVIM_PG_TRY(r.parent_event_type, word_of(row, "parent_event_type", trace::reasoning_event_type_from_name,
                                            "unknown parent_event_type in trace_llm_calls: "));
  ORVIM_PG_TRY(r.status, word_of(row, "status", trace::llm_call_status_from_name, "unknown llm_call status: "));
  // No `why` is passed, so a stored -2 ends at "parent_attempt_index -2 negative".
  ORVIM_PG_TRY(r.parent_attempt_index, index_of(row, "parent_attempt_index"));
  ORVIM_PG_TRY(r.attempt_index, index_of(row, "attempt_index"));
  ORVIM_PG_TRY(r.trace_id, row.text("trace_id"));
  ORVIM_PG_TRY(r.thought_id, row.text("thought_id"));
  ORVIM_PG_TRY(r.task_id, row.opt_text("task_id"));
  // The parent's id may be NULL although its type and attempt index are required, so a call can be
  // decoded without a link to a stored event id.
  ORVIM_PG_TRY(r.parent_event_id, row.opt_i64("parent_event_id"));
  ORVIM_PG_TRY(r.ts, row.time("ts"));
  ORVIM_PG_TRY(r.duration_ms, row.f64("duration_ms"));
  ORVIM_PG_TRY(r.handler_name, row.text("handler_name"));
  ORVIM_PG_TRY(r.service_name, row.text("service_name"));
  ORVIM_PG_TRY(r.model, row.opt_text("model"));
  ORVIM_PG_TRY(r.base_url, row.opt_text("base_url"));
  ORVIM_PG_TRY(r.response_model, row.opt_text("response_model"));
  // Token and byte counts stay empty when NULL, which keeps an unreported count apart from a count
  // of zero. Unlike the two indexes they are not tested for sign.
  ORVIM_PG_TRY(r.prompt_tokens, row.opt_i32("prompt_tokens"));
  ORVIM_PG_TRY(r.completion_tokens, row.opt_i32("completion_tokens"));
  ORVIM_PG_TRY(r.prompt_bytes, row.opt_i32("prompt_bytes"));
  ORVIM_PG_TRY(r.completion_bytes, row.opt_i32("completion_bytes"));
  ORVIM_PG_TRY(r.cost_usd, row.opt_f64("cost_usd"));
  ORVIM_PG_TRY(r.error_class, row.opt_text("error_class"));
  ORVIM_PG_TRY(r.attempt_count, row.opt_i32("attempt_count"));
  ORVIM_PG_TRY(r.retry_count, row.opt_i32("retry_count"));
  ORVIM_PG_TRY(r.prompt_hash, row.opt_text("prompt_hash"));
  ORVIM_PG_TRY(r.prompt, row.opt_text("prompt"));
  ORVIM_PG_TRY(r.response_text, row.opt_text("response_text"));
  return r;
}

Result<trace::TraceSummary, trace::ReadError> pg_row_to_trace_summary(const PgRow& row) {
  const auto fail = read_backend;
  trace::TraceSummary s;
  std::string level;
  ORVIM_PG_TRY(level, row.text("trace_level"));
  // Read as a JSON string, so a stored text that could not stand inside one
  // (a quote, a control character) fails like an unknown word.
  auto parsed = trace::trace_level_from_json_text("\"" + level + "\"");
  // Tested by hand instead of through ORVIM_PG_TRY because the parser's message needs the
  // "trace_level decode: " prefix before `fail` wraps it. A stored detailed is handed to the
  // parser as "detailed", quotes included.
  if (!parsed) return unexpected(fail("trace_level decode: " + parsed.error()));
  s.trace_level = *parsed;
  ORVIM_PG_TRY(s.trace_id, row.text("trace_id"));
  ORVIM_PG_TRY(s.thought_id, row.text("thought_id"));
  ORVIM_PG_TRY(s.task_id, row.opt_text("task_id"));
  ORVIM_PG_TRY(s.agent_id_hash, row.text("agent_id_hash"));
  ORVIM_PG_TRY(s.agent_name, row.opt_text("agent_name"));
  ORVIM_PG_TRY(s.agent_role, row.opt_text("agent_role"));
  ORVIM_PG_TRY(s.deployment_domain, row.opt_text("deployment_domain"));
  ORVIM_PG_TRY(s.deployment_type, row.opt_text("deployment_type"));
  ORVIM_PG_TRY(s.started_at, row.time("started_at"));
  ORVIM_PG_TRY(s.completed_at, row.time("completed_at"));
  ORVIM_PG_TRY(s.schema_version, row.text("schema_version"));
  // The record's field is a plain bool, so the nullable column is read into an optional first.
  // NULL then becomes false, and a trace is never shown as verified without a stored true.
  std::optional<bool> verified;
  ORVIM_PG_TRY(verified, row.opt_boolean("signature_verified"));
  s.signature_verified = verified.value_or(false);
  ORVIM_PG_TRY(s.cognitive_state, row.opt_text("cognitive_state"));
  ORVIM_PG_TRY(s.thought_type, row.opt_text("thought_type"));
  ORVIM_PG_TRY(s.thought_depth, row.opt_i32("thought_depth"));
  ORVIM_PG_TRY(s.csdma_plausibility_score, row.opt_f64("csdma_plausibility_score"));
  ORVIM_PG_TRY(s.dsdma_domain_alignment, row.opt_f64("dsdma_domain_alignment"));
  ORVIM_PG_TRY(s.dsdma_domain, row.opt_text("dsdma_domain"));
  ORVIM_PG_TRY(s.idma_k_eff, row.opt_f64("idma_k_eff"));
  ORVIM_PG_TRY(s.idma_correlation_risk, row.opt_f64("idma_correlation_risk"));
  ORVIM_PG_TRY(s.idma_fragility_flag, row.opt_boolean("idma_fragility_flag"));
  ORVIM_PG_TRY(s.idma_phase, row.opt_text("idma_phase"));
  // The helper returns no value, so the macro, which moves one out, cannot be used. Its plain text
  // is wrapped here, and its columns keep their place in the order of failure: after idma_phase
  // and before llm_calls.
  if (auto done = read_conscience_and_action(row, s); !done) return unexpected(fail(std::move(done.error())));
  ORVIM_PG_TRY(s.llm_calls, row.opt_i32("llm_calls"));
  ORVIM_PG_TRY(s.tokens_total, row.opt_i32("tokens_total"));
  ORVIM_PG_TRY(s.cost_usd, row.opt_f64("cost_usd"));
  return s;
}

Result<trace::RepositorySample, trace::ReadError> pg_row_to_repository_sample(const PgRow& row) {
  const auto fail = read_backend;
  trace::RepositorySample s;
  // With only opt_ getters in use, a row of nothing but NULLs still decodes, to a sample whose
  // fields are all empty. A missing column or one of another type still fails.
  ORVIM_PG_TRY(s.deployment_domain, row.opt_text("deployment_domain"));
  ORVIM_PG_TRY(s.agent_id_hash, row.opt_text("agent_id_hash"));
  ORVIM_PG_TRY(s.plausibility, row.opt_f64("plausibility"));
  ORVIM_PG_TRY(s.alignment, row.opt_f64("alignment"));
  // Shares its reads with pg_row_to_trace_summary, so a column added to the helper must be
  // selected by the queries behind both decoders and have a field in both records.
  if (auto done = read_conscience_and_action(row, s); !done) return unexpected(fail(std::move(done.error())));
  ORVIM_PG_TRY(s.fragility_flag, row.opt_boolean("fragility_flag"));
  ORVIM_PG_TRY(s.fragility_phase, row.opt_text("fragility_phase"));
  return s;
}

#undef ORVIM_PG_TRY

Result<analytics::CalibrationBundle, std::string> pg_row_to_calibration_bundle(const PgRow& row) {
  analytics::CalibrationBundle b;
  // Counts from zero and moves on only after a good read, so at a failure it equals the index of
  // the column that failed. If calibrated_at does not read, two columns have succeeded and the
  // text begins "error retrieving column 2: ".
  int position = 0;
  // Each read names its position in kPgCalibrationColumns; the first that
  // fails is the bundle's error.
  auto at = [&position](auto v) -> decltype(v) {
    // The read has already run by the time `at` is called; this only adds the position to its
    // error. The explicit return type is needed because the two return statements have different
    // types.
    if (!v) return unexpected("error retrieving column " + std::to_string(position) + ": " + v.error());
    ++position;
    return v;
  };
// The error from `at` is already the finished text, so this macro needs no `fail`. It evaluates
// `expr` once, which also keeps the position from advancing twice for one column.
#define ORVIM_PG_AT(field, expr)              \
  do {                                        \
    auto pg_at_value_ = at(expr);             \
    if (!pg_at_value_) return unexpected(std::move(pg_at_value_.error())); \
    field = std::move(*pg_at_value_);         \
  } while (0)
  // Held as a double because the select widens the column to float8, while the bundle stores a
  // float inside a wrapper.
  double threshold = 0;
  Bytes canonical, ed, pq;
  // These reads must stay in the order of kPgCalibrationColumns. Values are found by name, so a
  // reordered read would still decode correctly, but the position in an error would then point at
  // the wrong column.
  ORVIM_PG_AT(b.ratchet_calibration_version, row.i32("ratchet_calibration_version"));
  ORVIM_PG_AT(b.projection_version, row.text("projection_version"));
  ORVIM_PG_AT(b.calibrated_at, row.time("calibrated_at"));
  ORVIM_PG_AT(b.calibration_corpus_sha256, row.text("calibration_corpus_sha256"));
  ORVIM_PG_AT(b.calibration_corpus_n, row.i32("calibration_corpus_n"));
  ORVIM_PG_AT(b.sample_size_gate, row.i32("sample_size_gate"));
  // Seventh in the list, so a failure here is reported as column 6. Reading it as f64 depends on
  // the ::float8 cast in the select list.
  ORVIM_PG_AT(threshold, row.f64("manifold_threshold_global"));
  ORVIM_PG_AT(b.projection_metadata, row.json("projection_metadata"));
  ORVIM_PG_AT(b.cohort_centroids, row.json("cohort_centroids"));
  ORVIM_PG_AT(b.is_current, row.boolean("is_current"));
  // The canonical bytes and both signatures are taken as stored; no signature is verified during
  // decoding.
  ORVIM_PG_AT(canonical, row.bytes("canonical_bytes"));
  ORVIM_PG_AT(ed, row.bytes("ed25519_sig"));
  ORVIM_PG_AT(pq, row.bytes("ml_dsa_65_sig"));
  ORVIM_PG_AT(b.signing_key_id, row.text("signing_key_id"));
  ORVIM_PG_AT(b.inserted_at, row.time("inserted_at"));
#undef ORVIM_PG_AT
  // The column is a REAL: the widened value narrows back exactly.
  b.manifold_threshold_global.value = static_cast<float>(threshold);
  // Copied by iterator range, so the bundle's containers need not be of type Bytes. This happens
  // after the last read, when no column can fail any more.
  b.canonical_bytes.assign(canonical.begin(), canonical.end());
  b.ed25519_sig.assign(ed.begin(), ed.end());
  b.ml_dsa_65_sig.assign(pq.begin(), pq.end());
  return b;
}

}  // namespace orvim::persist::store::postgres
