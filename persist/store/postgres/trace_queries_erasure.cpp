// Trace erasure on Postgres: the same two operations as on SQLite
// (store/sqlite/trace_queries_erasure.cpp), each in one transaction on one
// pooled client, with the same counts and the same audit row.
#include "persist/store/postgres/trace_queries.hpp"

namespace orvim::persist::store::postgres {

namespace {

using sqlite::FountainStoreError;
using sqlite::FountainStoreErrorKind;

Result<std::vector<std::string>, PgError> texts(PgConnection& db, std::string_view sql,
                                                const std::vector<PgParam>& params) {
  auto r = db.exec(sql, params);
  if (!r) return unexpected(std::move(r.error()));
  std::vector<std::string> out;
  for (int i = 0; i < r->rows(); ++i) {
    auto v = r->row(i).text("v");
    if (!v) return unexpected(PgError{std::nullopt, v.error()});
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::uint64_t, PgError> affected(PgConnection& db, std::string_view sql, const std::vector<PgParam>& params) {
  auto r = db.exec(sql, params);
  if (!r) return unexpected(std::move(r.error()));
  return r->affected();
}

// Runs `body(db)` in one transaction on a pooled client; a failure is
// "{label}: {cause}" and rolls everything back.
template <class F>
Result<void, FountainStoreError> in_transaction(PostgresBackend& backend, std::string_view label, F body) {
  auto fail = [&](const std::string& cause) {
    return unexpected(FountainStoreError{FountainStoreErrorKind::Backend, std::string(label) + ": " + cause});
  };
  auto client = backend.pool().get();
  if (!client) return fail("pool: " + client.error());
  auto tx = PgTransaction::begin(**client);
  if (!tx) return fail(tx.error().message);
  if (auto r = body(**client); !r) return fail(r.error().message);
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return {};
}

UtcTime now_micros() {
  UtcTime t = utc_now();
  t.nanos -= t.nanos % 1000;
  return t;
}

}  // namespace

Result<sqlite::AgentKeyErasure, FountainStoreError> pg_delete_traces_for_agent(PostgresBackend& backend,
                                                                               std::string_view agent_id_hash,
                                                                               std::string_view signature_key_id,
                                                                               bool include_federation_key) {
  sqlite::AgentKeyErasure out;
  const std::vector<PgParam> who{PgParam::text(agent_id_hash), PgParam::text(signature_key_id)};
  auto ran = in_transaction(backend, "dsar tx", [&](PgConnection& db) -> Result<void, PgError> {
    auto traces = texts(db,
                        "SELECT DISTINCT trace_id AS v FROM rododazaz.trace_events WHERE agent_id_hash = $1 AND "
                        "signing_key_id = $2",
                        who);
    if (!traces) return unexpected(std::move(traces.error()));
    auto calls = affected(db, "DELETE FROM rododazaz.trace_llm_calls WHERE trace_id = ANY($1)",
                          {PgParam::text_array(*traces)});
    if (!calls) return unexpected(std::move(calls.error()));
    out.trace_llm_calls_deleted = *calls;
    auto events = affected(db, "DELETE FROM rododazaz.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2", who);
    if (!events) return unexpected(std::move(events.error()));
    out.trace_events_deleted = *events;
    if (!include_federation_key) return {};
    auto keys = texts(db,
                      "SELECT key_id AS v FROM rododazaz.federation_keys WHERE identity_type = 'agent' AND "
                      "identity_ref = $1 AND key_id = $2",
                      who);
    if (!keys) return unexpected(std::move(keys.error()));
    const std::vector<PgParam> ids{PgParam::text_array(*keys)};
    auto revs = affected(db,
                         "DELETE FROM rododazaz.federation_revocations WHERE revoked_key_id = ANY($1) OR "
                         "revoking_key_id = ANY($1) OR scrub_key_id = ANY($1)",
                         ids);
    if (!revs) return unexpected(std::move(revs.error()));
    auto atts = affected(db,
                         "DELETE FROM rododazaz.federation_attestations WHERE attesting_key_id = ANY($1) OR "
                         "attested_key_id = ANY($1) OR scrub_key_id = ANY($1)",
                         ids);
    if (!atts) return unexpected(std::move(atts.error()));
    auto gone = affected(db, "DELETE FROM rododazaz.federation_keys WHERE key_id = ANY($1)", ids);
    if (!gone) return unexpected(std::move(gone.error()));
    out.federation_revocations_deleted = *revs;
    out.federation_attestations_deleted = *atts;
    out.federation_keys_deleted = *gone;
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  out.deleted_at = utc_now();
  return out;
}

Result<sqlite::AgentErasure, FountainStoreError> pg_delete_traces_for_agent_id_hash(PostgresBackend& backend,
                                                                                    std::string_view agent_id_hash) {
  sqlite::AgentErasure out;
  // The server keeps microseconds: the time reported is the time stored.
  out.erased_at = now_micros();
  auto ran = in_transaction(backend, "erasure tx", [&](PgConnection& db) -> Result<void, PgError> {
    auto traces = texts(db, "SELECT DISTINCT trace_id AS v FROM rododazaz.trace_events WHERE agent_id_hash = $1",
                        {PgParam::text(agent_id_hash)});
    if (!traces) return unexpected(std::move(traces.error()));
    const PgParam ids = PgParam::text_array(*traces);
    auto tomb = affected(db,
                         "UPDATE rododazaz_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, "
                         "canonical_bytes = NULL, erased_at = $2 WHERE trace_id = ANY($1) AND erased_at IS NULL",
                         {ids, PgParam::time(out.erased_at)});
    if (!tomb) return unexpected(std::move(tomb.error()));
    out.detection_events_tombstoned = *tomb;
    auto calls = affected(db, "DELETE FROM rododazaz.trace_llm_calls WHERE trace_id = ANY($1)", {ids});
    if (!calls) return unexpected(std::move(calls.error()));
    out.trace_llm_calls = *calls;
    auto events = affected(db, "DELETE FROM rododazaz.trace_events WHERE agent_id_hash = $1",
                           {PgParam::text(agent_id_hash)});
    if (!events) return unexpected(std::move(events.error()));
    out.trace_events = *events;
    if (out.trace_events == 0 && out.trace_llm_calls == 0 && out.detection_events_tombstoned == 0) return {};
    json::Value detail = json::Value::object();
    detail.set("agent_id_hash", json::Value::string(std::string(agent_id_hash)));
    detail.set("detection_events_tombstoned", json::Value::from_u64(out.detection_events_tombstoned));
    detail.set("trace_events", json::Value::from_u64(out.trace_events));
    detail.set("trace_llm_calls", json::Value::from_u64(out.trace_llm_calls));
    auto audit = db.exec(
        "INSERT INTO rododazaz.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
        "VALUES (gen_random_uuid()::text, 'trace_erasure', $1, NULL, $2, $3) ON CONFLICT (event_id) DO NOTHING",
        {PgParam::text(agent_id_hash), PgParam::json(detail), PgParam::time(out.erased_at)});
    if (!audit) return unexpected(std::move(audit.error()));
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  return out;
}

}  // namespace orvim::persist::store::postgres
