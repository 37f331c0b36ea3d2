// Trace erasure on Postgres: the same two operations as on SQLite
// (store/sqlite/trace_queries_erasure.cpp), each in one transaction on one
// pooled client, with the same counts and the same audit row.
#include "persist/store/postgres/trace_queries.hpp"

namespace orvim::persist::store::postgres {

namespace {

using sqlite::FountainStoreError;
using sqlite::FountainStoreErrorKind;

// A failed step of an erasure: "{step}: {cause}", the step naming what ran.
std::string step_error(std::string_view step, std::string_view cause) {
  return std::string(step) + ": " + std::string(cause);
}

// The statement must name its single column `v`. A failed statement carries the step's name, while
// a row that cannot be decoded gives the reader's text alone.
Result<std::vector<std::string>, std::string> texts(PgConnection& db, std::string_view step, std::string_view sql,
                                                    const std::vector<PgParam>& params) {
  auto r = db.exec(sql, params);
  if (!r) return unexpected(step_error(step, r.error().message));
  std::vector<std::string> out;
  for (int i = 0; i < r->rows(); ++i) {
    auto v = r->row(i).text("v");
    if (!v) return unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// For deletes and updates whose count is reported: the number is the server's own count of rows
// changed, so no separate SELECT is needed.
Result<std::uint64_t, std::string> affected(PgConnection& db, std::string_view step, std::string_view sql,
                                            const std::vector<PgParam>& params) {
  auto r = db.exec(sql, params);
  if (!r) return unexpected(step_error(step, r.error().message));
  return r->affected();
}

// Runs `body(db)` (Result<void, std::string>, the failed step's text) in one
// transaction on a pooled client taken once; any failure rolls everything
// back and is reported with the step that failed: "pool: {}", "{begin}: {}",
// the body's own text, or "{commit}: {}".
template <class F>
Result<void, FountainStoreError> in_transaction(PostgresBackend& backend, std::string_view begin_label,
                                                std::string_view commit_label, F body) {
  // Each failure of the transaction gets the same kind, Backend; the step can be told only from
  // the text.
  auto fail = [](std::string text) {
    return unexpected(FountainStoreError{FountainStoreErrorKind::Backend, std::move(text)});
  };
  auto client = backend.pool().get();
  if (!client) return fail(step_error("pool", client.error()));
  // `tx` is declared after `client` and so is destroyed before it: on an early return the
  // transaction ends while its connection is still held, not after the client has gone back to the
  // pool.
  auto tx = PgTransaction::begin(**client);
  if (!tx) return fail(step_error(begin_label, tx.error().message));
  if (auto r = body(**client); !r) return fail(std::move(r.error()));
  // A failed commit is a failed erasure, even though the body has already filled in its counts.
  // Both callers then return the error and drop those counts.
  if (auto c = tx->commit(); !c) return fail(step_error(commit_label, c.error().message));
  return {};
}

UtcTime now_micros() {
  UtcTime t = utc_now();
  // Cuts off and does not round: 123456789 nanoseconds become 123456000, so the result is never
  // later than the clock.
  t.nanos -= t.nanos % 1000;
  return t;
}

}  // namespace

Result<sqlite::AgentKeyErasure, FountainStoreError> pg_delete_traces_for_agent(PostgresBackend& backend,
                                                                               std::string_view agent_id_hash,
                                                                               std::string_view signature_key_id,
                                                                               bool include_federation_key) {
  sqlite::AgentKeyErasure out;
  // Used by three statements, each of which takes the agent's hash as $1 and the key id as $2.
  // Changing the order here means changing all three.
  const std::vector<PgParam> who{PgParam::text(agent_id_hash), PgParam::text(signature_key_id)};
  auto ran = in_transaction(backend, "begin tx", "commit dsar tx", [&](PgConnection& db) -> Result<void, std::string> {
    // The ids are collected before anything is deleted, because the calls are found through the
    // events; once the events are gone this query would return nothing.
    auto traces = texts(db, "collect trace_ids",
                        "SELECT DISTINCT trace_id AS v FROM rododazaz.trace_events WHERE agent_id_hash = $1 AND "
                        "signing_key_id = $2",
                        who);
    if (!traces) return unexpected(std::move(traces.error()));
    if (!traces->empty()) {
      // Calls are matched by trace_id alone, so a collected trace loses all its calls, whichever
      // of its events they belong to. The events below go only if both hash and key match.
      auto calls = affected(db, "delete trace_llm_calls", "DELETE FROM rododazaz.trace_llm_calls WHERE trace_id = ANY($1)",
                            {PgParam::text_array(*traces)});
      if (!calls) return unexpected(std::move(calls.error()));
      out.trace_llm_calls_deleted = *calls;
    }
    auto events = affected(db, "delete trace_events",
                           "DELETE FROM rododazaz.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2", who);
    if (!events) return unexpected(std::move(events.error()));
    out.trace_events_deleted = *events;
    // Returning here is a success: the trace deletions are committed and the three federation
    // counts keep their initial values. The same holds when no key matches below.
    if (!include_federation_key) return {};
    // The key is looked up with its identity, so a key id that belongs to another agent or to
    // another type of identity yields no ids and nothing is deleted for it.
    auto keys = texts(db, "collect target_key_ids",
                      "SELECT key_id AS v FROM rododazaz.federation_keys WHERE identity_type = 'agent' AND "
                      "identity_ref = $1 AND key_id = $2",
                      who);
    if (!keys) return unexpected(std::move(keys.error()));
    if (keys->empty()) return {};
    const std::vector<PgParam> ids{PgParam::text_array(*keys)};
    // Revocations and attestations go before the key row, so no step leaves a row naming a key
    // already removed. The one array serves every column as $1, and a row that matches in two
    // columns is deleted and counted once.
    auto revs = affected(db, "delete federation_revocations",
                         "DELETE FROM rododazaz.federation_revocations WHERE revoked_key_id = ANY($1) OR "
                         "revoking_key_id = ANY($1) OR scrub_key_id = ANY($1)",
                         ids);
    if (!revs) return unexpected(std::move(revs.error()));
    auto atts = affected(db, "delete federation_attestations",
                         "DELETE FROM rododazaz.federation_attestations WHERE attesting_key_id = ANY($1) OR "
                         "attested_key_id = ANY($1) OR scrub_key_id = ANY($1)",
                         ids);
    if (!atts) return unexpected(std::move(atts.error()));
    auto gone = affected(db, "delete federation_keys", "DELETE FROM rododazaz.federation_keys WHERE key_id = ANY($1)",
                         ids);
    if (!gone) return unexpected(std::move(gone.error()));
    out.federation_revocations_deleted = *revs;
    out.federation_attestations_deleted = *atts;
    out.federation_keys_deleted = *gone;
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  // Taken after the commit and not stored by this operation, so it is not cut to microseconds as
  // `erased_at` is in the other erasure.
  out.deleted_at = utc_now();
  return out;
}

// Matches by agent hash whatever the signing key, and leaves the federation tables alone. Unlike
// the erasure by key, it also tombstones detection events and writes an audit row.
Result<sqlite::AgentErasure, FountainStoreError> pg_delete_traces_for_agent_id_hash(PostgresBackend& backend,
                                                                                    std::string_view agent_id_hash) {
  sqlite::AgentErasure out;
  // The server keeps microseconds: the time reported is the time stored.
  out.erased_at = now_micros();
  auto ran = in_transaction(backend, "begin erasure tx", "commit erasure tx",
                            [&](PgConnection& db) -> Result<void, std::string> {
    auto traces = texts(db, "collect trace_ids",
                        "SELECT DISTINCT trace_id AS v FROM rododazaz.trace_events WHERE agent_id_hash = $1",
                        {PgParam::text(agent_id_hash)});
    if (!traces) return unexpected(std::move(traces.error()));
    if (!traces->empty()) {
      const PgParam ids = PgParam::text_array(*traces);
      // Detection rows are kept but emptied of what ties them to the trace. The condition on
      // erased_at preserves the time of an earlier erasure and keeps such rows out of the count.
      // This step needs the collected ids, as the rows hold no trace_id afterwards.
      auto tomb = affected(db, "tombstone detection_events",
                           "UPDATE rododazaz_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, "
                           "canonical_bytes = NULL, erased_at = $2 WHERE trace_id = ANY($1) AND erased_at IS NULL",
                           {ids, PgParam::time(out.erased_at)});
      if (!tomb) return unexpected(std::move(tomb.error()));
      out.detection_events_tombstoned = *tomb;
      auto calls = affected(db, "delete trace_llm_calls",
                            "DELETE FROM rododazaz.trace_llm_calls WHERE trace_id = ANY($1)", {ids});
      if (!calls) return unexpected(std::move(calls.error()));
      out.trace_llm_calls = *calls;
    }
    auto events = affected(db, "delete trace_events", "DELETE FROM rododazaz.trace_events WHERE agent_id_hash = $1",
                           {PgParam::text(agent_id_hash)});
    if (!events) return unexpected(std::move(events.error()));
    out.trace_events = *events;
    // An erasure that changed nothing succeeds without an audit row, so repeating a finished one
    // adds no second entry.
    if (out.trace_events == 0 && out.trace_llm_calls == 0 && out.detection_events_tombstoned == 0) return {};
    json::Value detail = json::Value::object();
    detail.set("agent_id_hash", json::Value::string(std::string(agent_id_hash)));
    detail.set("detection_events_tombstoned", json::Value::from_u64(out.detection_events_tombstoned));
    detail.set("trace_events", json::Value::from_u64(out.trace_events));
    detail.set("trace_llm_calls", json::Value::from_u64(out.trace_llm_calls));
    // The audit row is in the same transaction as the deletions, so neither is committed without
    // the other. The agent's hash goes into target_key_id, and emitted_at is the very instant
    // written to the tombstones.
    auto audit = db.exec(
        "INSERT INTO rododazaz.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
        "VALUES (gen_random_uuid()::text, 'trace_erasure', $1, NULL, $2, $3) ON CONFLICT (event_id) DO NOTHING",
        {PgParam::text(agent_id_hash), PgParam::json(detail), PgParam::time(out.erased_at)});
    if (!audit) return unexpected(step_error("emit trace_erasure audit", audit.error().message));
    return {};
  });
  if (!ran) return unexpected(std::move(ran.error()));
  return out;
}

}  // namespace orvim::persist::store::postgres
