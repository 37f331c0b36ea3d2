// Trace ingest's storage step on Postgres (ingest_store.hpp).
#include "persist/store/postgres/ingest_store.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::postgres {
namespace {

using trace::StoreError;

auto fail(std::string detail) {
  return unexpected(StoreError{sqlite::FountainStoreErrorKind::Backend, std::move(detail)});
}
auto fail(std::string_view context, const PgError& e) { return fail(std::string(context) + ": " + e.message); }
// The checkout's failure, whose text already names the pool.
auto fail(const stream::FountainStoreError& e) { return fail(e.detail); }

constexpr const char* kEventColumns =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";
constexpr std::size_t kEventParams = 40;

constexpr const char* kLlmCallColumns =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, "
    "prompt, response_text";
constexpr std::size_t kLlmCallParams = 26;

constexpr std::uint32_t kInt32Max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// "INSERT INTO {table} ({columns}) VALUES ($1,...,$n),(...)" for `rows`
// tuples of `width` parameters.
std::string insert_text(std::string_view table, std::string_view columns, std::size_t rows, std::size_t width) {
  std::string sql;
  sql.reserve(64 + columns.size() + rows * width * 6);
  sql += "INSERT INTO ";
  sql += table;
  sql += " (";
  sql += columns;
  sql += ") VALUES ";
  std::size_t k = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ',';
    sql += '(';
    for (std::size_t j = 0; j < width; ++j, ++k) {
      if (j > 0) sql += ',';
      sql += '$';
      sql += std::to_string(k);
    }
    sql += ')';
  }
  return sql;
}

UtcTime micros(UtcTime t) {
  t.nanos -= t.nanos % 1000;
  return t;
}
PgParam opt_i64(const std::optional<std::int64_t>& v) { return v ? PgParam::i64(*v) : PgParam::null(); }
PgParam opt_i32(const std::optional<std::int32_t>& v) { return v ? PgParam::i64(*v) : PgParam::null(); }
PgParam opt_f64(const std::optional<double>& v) { return v ? PgParam::f64(*v) : PgParam::null(); }
PgParam opt_text(const std::optional<std::string_view>& v) { return v ? PgParam::text(*v) : PgParam::null(); }

std::optional<std::string_view> text_member(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

// The dedup key of an event row as the server compares it (times at the
// microsecond).
std::string event_key(const trace::TraceEventRow& r) {
  std::string k;
  for (std::string_view part : {std::string_view(r.agent_id_hash), std::string_view(r.trace_id),
                                std::string_view(r.thought_id), trace::as_str(r.event_type)}) {
    k += std::to_string(part.size());
    k += ':';
    k += part;
  }
  const UtcTime ts = micros(r.ts);
  k += std::to_string(r.attempt_index) + ':' + std::to_string(ts.seconds) + '.' + std::to_string(ts.nanos / 1000);
  return k;
}

void bind_event(std::vector<PgParam>& p, const trace::TraceEventRow& r) {
  std::optional<std::int64_t> audit_seq;
  std::optional<std::string_view> audit_hash;
  std::optional<std::string_view> audit_sig;
  // Only an action result carries the audit trail's columns.
  if (r.event_type == trace::ReasoningEventType::ActionResult) {
    if (const json::Value* n = r.payload.find("audit_sequence_number")) audit_seq = trace::plain_i64(*n);
    audit_hash = text_member(r.payload, "audit_entry_hash");
    audit_sig = text_member(r.payload, "audit_signature");
  }
  p.push_back(PgParam::text(r.trace_id));
  p.push_back(PgParam::text(r.thought_id));
  p.push_back(PgParam::opt_text(r.task_id));
  p.push_back(PgParam::opt_text(r.step_point));
  p.push_back(PgParam::text(trace::as_str(r.event_type)));
  p.push_back(PgParam::i64(r.attempt_index));
  p.push_back(PgParam::time(micros(r.ts)));
  p.push_back(PgParam::opt_text(r.agent_name));
  p.push_back(PgParam::text(r.agent_id_hash));
  p.push_back(PgParam::opt_text(r.cognitive_state));
  p.push_back(PgParam::text(trace::as_str(r.trace_level)));
  p.push_back(PgParam::json(r.payload.is_object() ? r.payload : json::Value::object()));
  p.push_back(opt_i32(r.cost_llm_calls));
  p.push_back(opt_i32(r.cost_tokens));
  p.push_back(opt_f64(r.cost_usd));
  p.push_back(PgParam::text(r.signature));
  p.push_back(PgParam::text(r.signing_key_id));
  p.push_back(PgParam::boolean(r.signature_verified));
  p.push_back(PgParam::text(r.schema_version));
  p.push_back(PgParam::boolean(r.pii_scrubbed));
  p.push_back(opt_i64(audit_seq));
  p.push_back(opt_text(audit_hash));
  p.push_back(opt_text(audit_sig));
  p.push_back(PgParam::opt_text(r.original_content_hash));
  p.push_back(PgParam::opt_text(r.scrub_signature));
  p.push_back(PgParam::opt_text(r.scrub_key_id));
  p.push_back(r.scrub_timestamp ? PgParam::time(micros(*r.scrub_timestamp)) : PgParam::null());
  p.push_back(PgParam::opt_text(r.agent_role));
  p.push_back(PgParam::opt_text(r.agent_template));
  p.push_back(PgParam::opt_text(r.deployment_domain));
  p.push_back(PgParam::opt_text(r.deployment_type));
  p.push_back(PgParam::opt_text(r.deployment_region));
  p.push_back(PgParam::opt_text(r.deployment_trust_mode));
  p.push_back(PgParam::text(trace::as_str(r.verification_source)));
  p.push_back(PgParam::text(r.cohort_scope));
  p.push_back(PgParam::opt_text(r.cohort_target_id));
  p.push_back(PgParam::opt_text(r.signature_ml_dsa_65));
  p.push_back(PgParam::opt_text(r.pubkey_ml_dsa_65));
  p.push_back(PgParam::opt_text(r.pqc_key_id));
}

void bind_llm_call(std::vector<PgParam>& p, const trace::TraceLlmCallRow& l, std::optional<std::int64_t> parent) {
  p.push_back(PgParam::text(l.trace_id));
  p.push_back(PgParam::text(l.thought_id));
  p.push_back(PgParam::opt_text(l.task_id));
  p.push_back(opt_i64(parent));
  p.push_back(PgParam::text(trace::as_str(l.parent_event_type)));
  p.push_back(PgParam::i64(l.parent_attempt_index));
  p.push_back(PgParam::i64(l.attempt_index));
  p.push_back(PgParam::time(micros(l.ts)));
  p.push_back(PgParam::f64(l.duration_ms));
  p.push_back(PgParam::text(l.handler_name));
  p.push_back(PgParam::text(l.service_name));
  p.push_back(PgParam::opt_text(l.model));
  p.push_back(PgParam::opt_text(l.base_url));
  p.push_back(PgParam::opt_text(l.response_model));
  p.push_back(opt_i32(l.prompt_tokens));
  p.push_back(opt_i32(l.completion_tokens));
  p.push_back(opt_i32(l.prompt_bytes));
  p.push_back(opt_i32(l.completion_bytes));
  p.push_back(opt_f64(l.cost_usd));
  p.push_back(PgParam::text(trace::as_str(l.status)));
  p.push_back(PgParam::opt_text(l.error_class));
  p.push_back(opt_i32(l.attempt_count));
  p.push_back(opt_i32(l.retry_count));
  p.push_back(PgParam::opt_text(l.prompt_hash));
  p.push_back(PgParam::opt_text(l.prompt));
  p.push_back(PgParam::opt_text(l.response_text));
}

// The statement that writes the events order[begin, end) name, each with
// the id reserved for it.
PgStatement event_chunk(const std::vector<trace::TraceEventRow>& events, const std::vector<std::size_t>& order,
                        std::size_t begin, std::size_t end, const std::vector<std::int64_t>& ids) {
  PgStatement st;
  st.params.reserve((end - begin) * kEventParams);
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t i = order[k];
    st.params.push_back(PgParam::i64(ids[i]));
    bind_event(st.params, events[i]);
  }
  st.sql = insert_text("rododazaz.trace_events", kEventColumns, end - begin, kEventParams);
  st.sql += " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";
  st.cached = true;
  return st;
}

// The SQL type of each call column, in kLlmCallColumns order: the rows go
// in through a SELECT over VALUES, where the server cannot take the types
// from the target columns.
constexpr const char* kLlmCallTypes[kLlmCallParams] = {
    "text", "text", "text", "bigint", "text", "int", "int", "timestamptz", "float8", "text", "text", "text", "text",
    "text", "int", "int", "int", "int", "float8", "text", "text", "int", "int", "text", "text", "text"};

// The statement that writes calls[begin, end): each row carries, after its
// columns, the id reserved for its event, and goes in only if that event
// row is in the table, that is if this batch added it (a reserved id is
// fresh, so only this transaction can have used it).
PgStatement llm_call_chunk(const std::vector<const trace::TraceLlmCallRow*>& calls, std::size_t begin,
                           std::size_t end, const std::vector<std::int64_t>& ids) {
  PgStatement st;
  st.params.reserve((end - begin) * (kLlmCallParams + 1));
  std::string& sql = st.sql;
  sql.reserve(256 + (end - begin) * (kLlmCallParams + 1) * 14);
  sql = "INSERT INTO rododazaz.trace_llm_calls (";
  sql += kLlmCallColumns;
  sql += ") SELECT ";
  sql += kLlmCallColumns;
  sql += " FROM (VALUES ";
  std::size_t k = 1;
  for (std::size_t i = begin; i < end; ++i) {
    const trace::TraceLlmCallRow& l = *calls[i];
    const std::int64_t reserved = ids[l.event_index];
    bind_llm_call(st.params, l, l.parent_event_id ? l.parent_event_id : std::optional<std::int64_t>(reserved));
    st.params.push_back(PgParam::i64(reserved));
    sql += i > begin ? ",(" : "(";
    for (std::size_t j = 0; j <= kLlmCallParams; ++j, ++k) {
      if (j > 0) sql += ',';
      sql += '$';
      sql += std::to_string(k);
      sql += "::";
      sql += j < kLlmCallParams ? kLlmCallTypes[j] : "bigint";
    }
    sql += ')';
  }
  sql += ") AS v (";
  sql += kLlmCallColumns;
  sql +=
      ", reserved_event_id) WHERE EXISTS (SELECT 1 FROM rododazaz.trace_events AS e WHERE e.event_id = "
      "v.reserved_event_id)";
  st.cached = true;
  return st;
}

// How many of `left` rows the next statement takes: `most`, or the largest
// power of two that fits. Statements of these few sizes are prepared once
// per session and run prepared from then on (the server parses and plans
// a statement of thousands of parameters only the first times), while the
// rows of a batch of any size still go in a handful of statements.
std::size_t statement_rows(std::size_t left, std::size_t most) {
  if (left >= most) return most;
  std::size_t rows = 1;
  while (rows * 2 <= left) rows *= 2;
  return rows;
}

// `n` fresh event ids, ascending.
Result<std::vector<std::int64_t>, StoreError> reserve_event_ids(PgConnection& conn, std::size_t n) {
  auto res = conn.exec_cached(
      "SELECT nextval(pg_get_serial_sequence('rododazaz.trace_events', 'event_id')) AS id "
      "FROM generate_series(1, $1)",
      {PgParam::i64(static_cast<std::int64_t>(n))});
  if (!res) return fail("insert trace_events", res.error());
  std::vector<std::int64_t> ids;
  ids.reserve(n);
  for (int i = 0; i < res->rows(); ++i) {
    auto id = res->row(i).i64("id");
    if (!id) return fail("insert trace_events: " + id.error());
    ids.push_back(*id);
  }
  if (ids.size() != n) return fail("insert trace_events: reserved " + std::to_string(ids.size()) + " ids");
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The statements that write every call row, in batch order.
void append_call_statements(std::vector<PgStatement>& statements, std::vector<std::string_view>& contexts,
                            const std::vector<const trace::TraceLlmCallRow*>& calls,
                            const std::vector<std::int64_t>& ids) {
  for (std::size_t begin = 0; begin < calls.size();) {
    const std::size_t end = begin + statement_rows(calls.size() - begin, kLlmCallRowsPerStatement);
    statements.push_back(llm_call_chunk(calls, begin, end, ids));
    contexts.push_back("insert trace_llm_calls");
    begin = end;
  }
}

void roll_back(PgConnection& conn) {
  if (conn.in_transaction()) (void)conn.exec_script("ROLLBACK");
}

// The batch written by COPY, the server's cheapest way in, in one
// transaction of the session's own: the event rows are copied in (of rows
// sharing a key, the batch's first), the calls go in as on the statements'
// path, and the transaction commits. A copy has no conflict rule, so a row
// already stored fails it on the unique key. Nothing when any step fails,
// with the transaction rolled back: the caller then writes the batch by
// statements, which give way to stored rows and report every refusal in
// their own words. (Asking first which keys are stored cost more than it
// saves: the planner takes whichever index on the key's columns its
// estimates favour, and a probe through another one reads every row of
// the agent's instant.)
std::optional<trace::TraceBatchWrite> copy_batch(PgConnection& conn, const std::vector<trace::TraceEventRow>& events,
                                                 const std::vector<std::size_t>& order,
                                                 const std::vector<std::string>& keys,
                                                 const std::vector<const trace::TraceLlmCallRow*>& calls,
                                                 const std::vector<std::int64_t>& ids) {
  if (!conn.exec_script("START TRANSACTION")) {
    roll_back(conn);
    return std::nullopt;
  }
  std::string rows;
  std::size_t row_count = 0;
  std::vector<PgParam> fields;
  fields.reserve(kEventParams);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && keys[order[k]] == keys[order[k - 1]]) continue;
    fields.clear();
    fields.push_back(PgParam::i64(ids[order[k]]));
    bind_event(fields, events[order[k]]);
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (j > 0) rows += '\t';
      append_copy_field(rows, fields[j]);
    }
    rows += '\n';
    ++row_count;
  }
  trace::TraceBatchWrite out;
  if (row_count > 0) {
    static const std::string copy_events =
        std::string("COPY rododazaz.trace_events (") + kEventColumns + ") FROM STDIN";
    auto copied = conn.copy_in(copy_events, rows);
    if (!copied || *copied != row_count) {
      roll_back(conn);
      return std::nullopt;
    }
    out.trace_events_inserted = *copied;
  }

  std::vector<PgStatement> statements;
  std::vector<std::string_view> contexts;
  append_call_statements(statements, contexts, calls, ids);
  statements.push_back(PgStatement{"COMMIT", {}});
  auto done = conn.exec_pipeline(statements);
  if (!done) {
    roll_back(conn);
    return std::nullopt;
  }
  for (std::size_t s = 0; s + 1 < done->size(); ++s) out.trace_llm_calls_inserted += (*done)[s].affected();
  return out;
}

}  // namespace

Result<trace::TraceBatchWrite, StoreError> PostgresIngestStore::insert_trace_batch(
    const std::vector<trace::TraceEventRow>& events, const std::vector<trace::TraceLlmCallRow>& llm_calls) {
  trace::TraceBatchWrite out;
  if (events.empty()) return out;
  // Everything that can refuse the batch is checked before anything is
  // sent.
  for (const auto& r : events) {
    if (r.attempt_index > kInt32Max) {
      return fail("attempt_index " + std::to_string(r.attempt_index) + " exceeds i32::MAX (postgres INT)");
    }
  }
  std::vector<const trace::TraceLlmCallRow*> calls;
  calls.reserve(llm_calls.size());
  for (const auto& l : llm_calls) {
    if (l.event_index >= events.size()) continue;
    if (l.parent_attempt_index > kInt32Max) {
      return fail("parent_attempt_index " + std::to_string(l.parent_attempt_index) + " exceeds i32::MAX");
    }
    if (l.attempt_index > kInt32Max) {
      return fail("attempt_index " + std::to_string(l.attempt_index) + " exceeds i32::MAX");
    }
    calls.push_back(&l);
  }

  auto client = pg_acquire_client(backend_->pool());
  if (!client) return fail(client.error());
  PgConnection& conn = **client;
  // Ids in batch order, as one connection inserting row by row would give
  // them: readers order a trace's events of one instant by id. Taking them
  // writes nothing (a sequence is outside every transaction), so they are
  // taken before the transaction starts.
  auto ids = reserve_event_ids(conn, events.size());
  if (!ids) return unexpected(std::move(ids.error()));
  // Rows go in by key order: two batches sharing events then wait on each
  // other's keys in one order, never in a cycle (which the server would
  // end by failing one of them). The sort is stable, so of two rows with
  // one key the batch's first is still the one kept.
  std::vector<std::string> keys;
  keys.reserve(events.size());
  for (const auto& r : events) keys.push_back(event_key(r));
  std::vector<std::size_t> order(events.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  // A session the caller already holds inside its own transaction writes
  // inside that one, by statements (a failed copy would abort the
  // caller's transaction); any other writes by COPY first.
  const bool own_tx = !conn.in_transaction();
  if (own_tx) {
    if (auto copied = copy_batch(conn, events, order, keys, calls, *ids)) return *copied;
  }
  // The whole write in one round trip: the transaction's start, every
  // statement and the commit go out together in a pipeline.
  std::vector<PgStatement> statements;
  std::vector<std::string_view> contexts;
  if (own_tx) {
    statements.push_back(PgStatement{"START TRANSACTION", {}});
    contexts.push_back("begin tx");
  }
  const std::size_t first_event_statement = statements.size();
  for (std::size_t begin = 0; begin < order.size();) {
    const std::size_t end = begin + statement_rows(order.size() - begin, kEventRowsPerStatement);
    statements.push_back(event_chunk(events, order, begin, end, *ids));
    contexts.push_back("insert trace_events");
    begin = end;
  }
  const std::size_t first_call_statement = statements.size();
  append_call_statements(statements, contexts, calls, *ids);
  const std::size_t end_call_statement = statements.size();
  if (own_tx) {
    statements.push_back(PgStatement{"COMMIT", {}});
    contexts.push_back("commit");
  }
  auto results = conn.exec_pipeline(statements);
  if (!results) {
    // A failure inside the transaction leaves it aborted until rolled back.
    if (own_tx) roll_back(conn);
    const PgPipelineError& e = results.error();
    return fail(e.index < contexts.size() ? contexts[e.index] : std::string_view("insert trace_events"), e.error);
  }

  // What each statement inserted is what the batch added (a row that met
  // a stored one is skipped).
  for (std::size_t s = first_event_statement; s < first_call_statement; ++s) {
    out.trace_events_inserted += (*results)[s].affected();
  }
  for (std::size_t s = first_call_statement; s < end_call_statement; ++s) {
    out.trace_llm_calls_inserted += (*results)[s].affected();
  }
  return out;
}

Result<std::optional<trace::SignerKeyRow>, StoreError> PostgresIngestStore::lookup_signer_key(std::string_view key_id,
                                                                                             UtcTime) {
  auto client = pg_acquire_client(backend_->pool());
  if (!client) return fail(client.error());
  // Whether the key is usable is judged by the server's clock, the one every
  // engine sharing this database sees, not by this process's.
  auto res = (*client)->query_opt(
      "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, identity_type, identity_ref "
      "FROM rododazaz.federation_keys AS k WHERE k.key_id = $1 AND k.valid_from <= NOW() "
      "AND (k.valid_until IS NULL OR k.valid_until > NOW()) AND NOT EXISTS (SELECT 1 FROM "
      "rododazaz.federation_revocations AS r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= NOW())",
      {PgParam::text(key_id)});
  if (!res) return fail("lookup_public_key", res.error());
  if (!*res) return std::optional<trace::SignerKeyRow>{};
  const PgRow row = (*res)->row(0);
  auto ed = row.text("pubkey_ed25519_base64");
  auto pq = row.opt_text("pubkey_ml_dsa_65_base64");
  auto type = row.text("identity_type");
  auto ref = row.text("identity_ref");
  // A column the reader cannot take is its own error ("decode column {}:
  // {}"), which names the column; only the query's failure is the lookup's.
  if (!ed) return fail(ed.error());
  if (!pq) return fail(pq.error());
  if (!type) return fail(type.error());
  if (!ref) return fail(ref.error());
  return std::optional<trace::SignerKeyRow>(
      trace::SignerKeyRow{std::move(*ed), std::move(*pq), std::move(*type), std::move(*ref)});
}

Result<trace::PublicKeySample, StoreError> PostgresIngestStore::count_and_sample_public_keys(std::int64_t limit,
                                                                                            UtcTime) {
  auto client = pg_acquire_client(backend_->pool());
  if (!client) return fail(client.error());
  auto counted = (*client)->exec(
      "SELECT COUNT(*)::BIGINT AS n FROM rododazaz.federation_keys WHERE valid_until IS NULL OR valid_until > NOW()");
  if (!counted) return fail("count_public_keys", counted.error());
  if (counted->rows() != 1) return fail("count_public_keys: expected one row");
  auto n = counted->row(0).i64("n");
  if (!n) return fail("count_public_keys: " + n.error());
  auto sampled = (*client)->exec(
      "SELECT key_id FROM rododazaz.federation_keys WHERE valid_until IS NULL OR valid_until > NOW() ORDER BY key_id "
      "LIMIT $1",
      {limit < 0 ? PgParam::null() : PgParam::i64(limit)});
  if (!sampled) return fail("sample_public_keys", sampled.error());
  trace::PublicKeySample out;
  out.count = *n;
  for (int i = 0; i < sampled->rows(); ++i) {
    auto id = sampled->row(i).text("key_id");
    if (!id) return fail("sample_public_keys: " + id.error());
    out.sample.push_back(std::move(*id));
  }
  return out;
}

Result<std::optional<std::string>, StoreError> PostgresIngestStore::resolve_identity_for_occurrence(
    std::string_view occurrence, UtcTime now) {
  auto client = pg_acquire_client(backend_->pool());
  if (!client) return fail(client.error());
  // A binding whose revocation has taken effect no longer lends the
  // occurrence its identity.
  auto res = (*client)->exec(
      "SELECT o.identity_key_id FROM rododazaz.federation_identity_occurrences AS o "
      "LEFT JOIN rododazaz.federation_identity_occurrence_revocations AS r "
      "ON r.identity_key_id = o.identity_key_id AND r.occurrence_key_id = o.occurrence_key_id "
      "WHERE o.occurrence_key_id = $1 AND (r.effective_at IS NULL OR r.effective_at > $2) "
      "ORDER BY o.asserted_at, o.identity_key_id LIMIT 1",
      {PgParam::text(occurrence), PgParam::time(now)});
  // Worded as the directory's occurrence lookup, whose question this asks.
  if (!res) return fail("resolve_identity_for_occurrence: lookup_identity_for_occurrence", res.error());
  if (res->rows() == 0) return std::optional<std::string>{};
  auto id = res->row(0).text("identity_key_id");
  if (!id) return fail("resolve_identity_for_occurrence: " + id.error());
  return std::optional<std::string>(std::move(*id));
}

Result<bool, StoreError> PostgresIngestStore::group_lists_member(bool family, std::string_view group_key_id,
                                                                 std::string_view identity, UtcTime now) {
  // Worded as the directory's roster listing, whose question this asks.
  const char* context = family ? "admission_family_key_ids: list_families_for_member"
                               : "admission_community_key_ids: list_communities_for_member";
  auto client = pg_acquire_client(backend_->pool());
  if (!client) return fail(client.error());
  // Each roster entry for the identity, with its joined_at and the effective
  // time of the group's revocation of that member, if any. A roster that is
  // not an array lists nobody.
  auto res = (*client)->exec(
      family ? "SELECT m.value->>'joined_at' AS joined_at, r.effective_at FROM rododazaz.federation_families AS g "
               "CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(g.members) = 'array' THEN g.members "
               "ELSE '[]'::jsonb END) AS m(value) LEFT JOIN rododazaz.federation_family_membership_revocations AS r "
               "ON r.family_key_id = g.family_key_id AND r.removed_identity_key_id = $2 "
               "WHERE g.family_key_id = $1 AND m.value->>'key_id' = $2"
             : "SELECT m.value->>'joined_at' AS joined_at, r.effective_at FROM rododazaz.federation_communities AS g "
               "CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(g.members) = 'array' THEN g.members "
               "ELSE '[]'::jsonb END) AS m(value) LEFT JOIN rododazaz.federation_community_membership_revocations "
               "AS r ON r.community_key_id = g.community_key_id AND r.removed_identity_key_id = $2 "
               "WHERE g.community_key_id = $1 AND m.value->>'key_id' = $2",
      {PgParam::text(group_key_id), PgParam::text(identity)});
  if (!res) return fail(context, res.error());
  for (int i = 0; i < res->rows(); ++i) {
    const PgRow row = res->row(i);
    auto effective = row.opt_time("effective_at");
    if (!effective) return fail(std::string(context) + ": " + effective.error());
    if (!*effective || **effective > now) return true;
    // Revoked once it takes effect, unless the roster entry joined again
    // after the revocation took effect.
    auto joined_text = row.opt_text("joined_at");
    if (!joined_text) return fail(std::string(context) + ": " + joined_text.error());
    if (*joined_text) {
      auto joined = sqlite::parse_column_time(**joined_text);
      if (joined && *joined > **effective) return true;
    }
  }
  return false;
}

}  // namespace orvim::persist::store::postgres
