// Trace erasure on SQLite: per signing key and for an agent's whole corpus,
// each in one transaction; see trace_queries.hpp.
//
// Per-key erasure, in order: collect the traces of (agent, key); delete
// their LLM calls (one statement run per trace id); delete the events of
// (agent, key); with include_federation_key, the key of that id whose
// identity is the agent ("agent", agent_id_hash): first the revocations and
// attestations naming it (as revoked / revoking / scrub key, as attesting /
// attested / scrub key; the foreign keys do not cascade), then the key.
//
// Full erasure: the time is taken before the transaction; collect the
// agent's traces (every key); tombstone their detection events not yet
// erased (trace_id, body_sha256, canonical_bytes NULL, erased_at = the time;
// the rest of the row stays, so a tombstone still decodes); delete their LLM
// calls and the agent's events; write one "trace_erasure" hard-case row when
// any count is above 0. Nothing else is touched.
//
// A collected trace id that is not UTF-8 TEXT (only a direct SQL write can
// store one) fails the erasure before anything is deleted: the row must be
// repaired, and the erasure run again.
#include <utility>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/trace_queries.hpp"

namespace orvim::persist::store::sqlite {
namespace {

// A fresh version-4 UUID, lower-case and hyphenated.
Result<std::string, SqliteError> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (auto r = os_random_fill(b); !r) return unexpected(SqliteError{0, "random source: errno " + std::to_string(r.error())});
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// The rows a statement changes when run once for each value.
template <class... Fixed>
Result<std::uint64_t, SqliteError> run_each(LockedConnection& db, std::string_view sql,
                                            const std::vector<std::string>& values, const Fixed&... fixed) {
  auto stmt = db->prepare(sql);
  if (!stmt) return unexpected(std::move(stmt.error()));
  std::uint64_t total = 0;
  for (const auto& v : values) {
    stmt->reset();
    if (auto b = stmt->bind_all(v, fixed...); !b) return unexpected(std::move(b.error()));
    auto n = stmt->execute();
    if (!n) return unexpected(std::move(n.error()));
    total += static_cast<std::uint64_t>(*n);
  }
  return total;
}

Result<std::vector<std::string>, SqliteError> collect(LockedConnection& db, std::string_view sql,
                                                      std::string_view a, std::optional<std::string_view> b = {}) {
  auto stmt = db->prepare(sql);
  if (!stmt) return unexpected(std::move(stmt.error()));
  auto bound = b ? stmt->bind_all(a, *b) : stmt->bind_all(a);
  if (!bound) return unexpected(std::move(bound.error()));
  std::vector<std::string> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return out;
    // The id as UTF-8 TEXT; anything else fails the erasure with the row
    // error, which names the column's storage class and name.
    auto id = ColumnReader(*stmt).text_pos(0);
    if (!id) return unexpected(SqliteError{0, std::move(id.error())});
    out.push_back(std::move(*id));
  }
}

Result<std::int64_t, SqliteError> exec(LockedConnection& db, std::string_view sql, std::string_view a,
                                       std::string_view b) {
  auto stmt = db->prepare(sql);
  if (!stmt) return unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(a, b); !bound) return unexpected(std::move(bound.error()));
  return stmt->execute();
}

}  // namespace

Result<AgentKeyErasure, FountainStoreError> delete_traces_for_agent(GuardedConnection& conn,
                                                                    std::string_view agent_id_hash,
                                                                    std::string_view signature_key_id,
                                                                    bool include_federation_key) {
  AgentKeyErasure out;
  auto body = [&]() -> Result<void, SqliteError> {
    auto db = conn.lock();
    auto tx = db->begin();
    if (!tx) return unexpected(std::move(tx.error()));
    auto traces = collect(db, "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2",
                          agent_id_hash, signature_key_id);
    if (!traces) return unexpected(std::move(traces.error()));
    auto calls = run_each(db, "DELETE FROM trace_llm_calls WHERE trace_id = ?1", *traces);
    if (!calls) return unexpected(std::move(calls.error()));
    out.trace_llm_calls_deleted = *calls;
    auto events = exec(db, "DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2", agent_id_hash,
                       signature_key_id);
    if (!events) return unexpected(std::move(events.error()));
    out.trace_events_deleted = static_cast<std::uint64_t>(*events);
    if (include_federation_key) {
      auto keys = collect(db,
                          "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND "
                          "key_id = ?2",
                          agent_id_hash, signature_key_id);
      if (!keys) return unexpected(std::move(keys.error()));
      auto revs = run_each(db,
                           "DELETE FROM federation_revocations WHERE revoked_key_id = ?1 OR revoking_key_id = ?1 OR "
                           "scrub_key_id = ?1",
                           *keys);
      if (!revs) return unexpected(std::move(revs.error()));
      auto atts = run_each(db,
                           "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR "
                           "scrub_key_id = ?1",
                           *keys);
      if (!atts) return unexpected(std::move(atts.error()));
      auto gone = run_each(db, "DELETE FROM federation_keys WHERE key_id = ?1", *keys);
      if (!gone) return unexpected(std::move(gone.error()));
      out.federation_revocations_deleted = *revs;
      out.federation_attestations_deleted = *atts;
      out.federation_keys_deleted = *gone;
    }
    return tx->commit();
  };
  if (auto r = body(); !r) return unexpected(FountainStoreError{FountainStoreErrorKind::Backend, "dsar tx: " + r.error().message});
  out.deleted_at = utc_now();
  return out;
}

Result<AgentErasure, FountainStoreError> delete_traces_for_agent_id_hash(GuardedConnection& conn,
                                                                         std::string_view agent_id_hash) {
  AgentErasure out;
  out.erased_at = utc_now();
  const std::string when = trace::event_ts_text(out.erased_at);
  auto body = [&]() -> Result<void, SqliteError> {
    auto db = conn.lock();
    auto tx = db->begin();
    if (!tx) return unexpected(std::move(tx.error()));
    auto traces = collect(db, "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1", agent_id_hash);
    if (!traces) return unexpected(std::move(traces.error()));
    auto tomb = run_each(db,
                         "UPDATE rododazaz_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, "
                         "canonical_bytes = NULL, erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL",
                         *traces, when);
    if (!tomb) return unexpected(std::move(tomb.error()));
    out.detection_events_tombstoned = *tomb;
    auto calls = run_each(db, "DELETE FROM trace_llm_calls WHERE trace_id = ?1", *traces);
    if (!calls) return unexpected(std::move(calls.error()));
    out.trace_llm_calls = *calls;
    auto stmt = db->prepare("DELETE FROM trace_events WHERE agent_id_hash = ?1");
    if (!stmt) return unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind_all(agent_id_hash); !b) return unexpected(std::move(b.error()));
    auto events = stmt->execute();
    if (!events) return unexpected(std::move(events.error()));
    out.trace_events = static_cast<std::uint64_t>(*events);
    if (out.trace_events > 0 || out.trace_llm_calls > 0 || out.detection_events_tombstoned > 0) {
      // The detail members in sorted order, as compact text.
      json::Value detail = json::Value::object();
      detail.set("agent_id_hash", json::Value::string(std::string(agent_id_hash)));
      detail.set("detection_events_tombstoned", json::Value::from_u64(out.detection_events_tombstoned));
      detail.set("trace_events", json::Value::from_u64(out.trace_events));
      detail.set("trace_llm_calls", json::Value::from_u64(out.trace_llm_calls));
      auto audit = db->prepare(
          "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
          "VALUES (?1, 'trace_erasure', ?2, NULL, ?3, ?4) ON CONFLICT (event_id) DO NOTHING");
      if (!audit) return unexpected(std::move(audit.error()));
      auto id = uuid_v4();
      if (!id) return unexpected(std::move(id.error()));
      if (auto b = audit->bind_all(*id, agent_id_hash, json::to_compact_string(detail), when); !b)
        return unexpected(std::move(b.error()));
      if (auto n = audit->execute(); !n) return unexpected(std::move(n.error()));
    }
    return tx->commit();
  };
  if (auto r = body(); !r)
    return unexpected(FountainStoreError{FountainStoreErrorKind::Backend, "erasure tx: " + r.error().message});
  return out;
}

}  // namespace orvim::persist::store::sqlite
