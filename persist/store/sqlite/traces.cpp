#include "persist/store/sqlite/traces.hpp"

#include <array>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {
namespace {

auto backend(std::string detail) {
  return unexpected(FountainStoreError{FountainStoreErrorKind::Backend, std::move(detail)});
}

constexpr const char* kEventColumns =
    "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";
constexpr int kEventParams = 39;

// Event rows go in several to a statement. Inside a transaction SQLite keeps
// a statement journal for every statement that may abort half-way (the
// cohort-scope trigger of trace_events can), holding the original of each
// page the statement changes: one statement per row copied a dozen index
// pages per row into it (memory allocated and freed each time), about a
// seventh of a batch's write.
// Row counts are powers of two, so that a batch uses at most seven cached
// statements; 64 rows are 2496 parameters.
constexpr std::size_t kMaxRowsPerInsert = 64;
constexpr std::size_t kInsertSizes = 7;  // 1, 2, 4, ..., 64 rows

// The insert of `rows` rows. With `returning`, the rows it inserts come
// back with their conflict key, so that each is matched to its input row (a
// row that meets an existing one is skipped and returns nothing): the ids
// an LLM call needs for its parent. A batch without calls counts its rows
// by the statement's changes instead, which spares the write gathering and
// matching the returned rows.
const std::string& insert_events_sql(std::size_t rows, bool returning) {
  using Texts = std::array<std::string, kInsertSizes>;
  static const std::array<Texts, 2> texts = [] {
    std::array<Texts, 2> out;
    for (std::size_t k = 0; k < kInsertSizes; ++k) {
      const std::size_t n = std::size_t{1} << k;
      std::string sql = std::string("INSERT INTO trace_events (") + kEventColumns + ") VALUES ";
      for (std::size_t r = 0; r < n; ++r) {
        sql += r == 0 ? "(" : ", (";
        // Plain `?`s, numbered in order by SQLite: a numbered `?NNN` has
        // the parser search every number given so far, which made the
        // first prepare of the 2,496-parameter statement cost milliseconds.
        for (int c = 0; c < kEventParams; ++c) sql += c == 0 ? "?" : ", ?";
        sql += ")";
      }
      sql += " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";
      out[0][k] = sql;
      out[1][k] = sql + " RETURNING event_id, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts";
    }
    return out;
  }();
  std::size_t k = 0;
  while ((std::size_t{1} << (k + 1)) <= rows && k + 1 < kInsertSizes) ++k;
  return texts[returning ? 1 : 0][k];
}

constexpr const char* kInsertLlmCall =
    "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
    "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, base_url, "
    "response_model, prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, cost_usd, status, "
    "error_class, attempt_count, retry_count, prompt_hash, prompt, response_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)";

std::optional<std::string_view> text_member(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

// The texts of an event row's time and payload columns are made before the
// connection is locked, so the lock is held for the statements alone (and,
// in a gated write, for the caller's waits on its rows).
using EventTexts = trace::EventRowTexts;

// Binds one event row to the parameters from ?first on.
Result<void, SqliteError> bind_event(Statement& s, int first, const trace::TraceEventRow& r, const EventTexts& texts) {
  const bool action = r.event_type == trace::ReasoningEventType::ActionResult;
  std::optional<std::int64_t> audit_seq;
  std::optional<std::string_view> audit_hash;
  std::optional<std::string_view> audit_sig;
  if (action) {
    if (const json::Value* n = r.payload.find("audit_sequence_number")) audit_seq = trace::plain_i64(*n);
    audit_hash = text_member(r.payload, "audit_entry_hash");
    audit_sig = text_member(r.payload, "audit_signature");
  }
  return s.bind_borrowed_from(
      first, r.trace_id, r.thought_id, r.task_id, r.step_point, trace::as_str(r.event_type), r.attempt_index,
      texts.ts, r.agent_name, r.agent_id_hash, r.cognitive_state, trace::as_str(r.trace_level), texts.payload,
      r.cost_llm_calls, r.cost_tokens, r.cost_usd, r.signature, r.signing_key_id, r.signature_verified ? 1 : 0,
      r.schema_version, r.pii_scrubbed ? 1 : 0, audit_seq, audit_hash, audit_sig, r.original_content_hash,
      r.scrub_signature, r.scrub_key_id, texts.scrub_ts, r.agent_role, r.agent_template, r.deployment_domain,
      r.deployment_type, r.deployment_region, r.deployment_trust_mode, trace::as_str(r.verification_source),
      r.cohort_scope, r.cohort_target_id, r.signature_ml_dsa_65, r.pubkey_ml_dsa_65, r.pqc_key_id);
}

// Whether the row `s` returned (event_id, then the conflict key) is event
// row `r` with its texts.
bool returned_row_is(const Statement& s, const trace::TraceEventRow& r, const EventTexts& texts) {
  return s.column_text(1) == r.agent_id_hash && s.column_text(2) == r.trace_id && s.column_text(3) == r.thought_id &&
         s.column_text(4) == trace::as_str(r.event_type) &&
         s.column_int64(5) == static_cast<std::int64_t>(r.attempt_index) && s.column_text(6) == texts.ts;
}

Result<std::int64_t, SqliteError> insert_llm_call(Statement& s, const trace::TraceLlmCallRow& l) {
  const std::string ts = trace::event_ts_text(l.ts);
  s.reset();
  auto bound = s.bind_all_borrowed(l.trace_id, l.thought_id, l.task_id, l.parent_event_id,
                                   trace::as_str(l.parent_event_type), l.parent_attempt_index, l.attempt_index, ts,
                                   l.duration_ms, l.handler_name, l.service_name, l.model, l.base_url,
                                   l.response_model, l.prompt_tokens, l.completion_tokens, l.prompt_bytes,
                                   l.completion_bytes, l.cost_usd, trace::as_str(l.status), l.error_class,
                                   l.attempt_count, l.retry_count, l.prompt_hash, l.prompt, l.response_text);
  if (!bound) return unexpected(std::move(bound.error()));
  return s.execute();
}

// The expiry rule shared by the lookup and the diagnostics: NULL or later
// than now. Times are compared after reading, never as SQL text, so a row
// written with another offset or precision still counts right.
Result<bool, SqliteError> time_after(const Statement& s, int col, UtcTime now, bool null_is) {
  if (s.is_null(col)) return null_is;
  auto t = parse_column_time(s.column_text(col));
  if (!t) return unexpected(SqliteError{0, "stored time does not read: " + std::string(s.column_text(col))});
  return *t > now;
}

}  // namespace

Result<std::optional<SignerKeyRow>, FountainStoreError> lookup_signer_key(GuardedConnection& conn,
                                                                          std::string_view key_id, UtcTime now) {
  auto fail = [](const SqliteError& e) { return backend(with_context("lookup_public_key", e)); };
  auto locked = conn.lock_for_read();
  auto stmt = locked->prepare_cached(
      "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, identity_type, identity_ref, valid_from, valid_until "
      "FROM federation_keys WHERE key_id = ?1");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  s.reset();
  if (auto b = s.bind_all_borrowed(key_id); !b) return fail(b.error());
  auto more = s.step();
  if (!more) return fail(more.error());
  if (!*more) {
    s.reset();
    return std::optional<SignerKeyRow>{};
  }
  auto from_future = time_after(s, 4, now, false);
  auto until_ok = time_after(s, 5, now, true);
  if (!from_future) return fail(from_future.error());
  if (!until_ok) return fail(until_ok.error());
  if (*from_future || !*until_ok) {
    s.reset();
    return std::optional<SignerKeyRow>{};
  }
  // The key texts in their own storage class: bytes that happen to spell
  // base64 are a damaged row, not a key to verify with.
  const ColumnReader cols(s);
  auto damaged = [&](const std::string& e) {
    s.reset();
    return backend("lookup_public_key: " + e);
  };
  auto ed = cols.text_pos(0);
  if (!ed) return damaged(ed.error());
  auto pq = cols.opt_text_pos(1);
  if (!pq) return damaged(pq.error());
  auto type = cols.text_pos(2);
  if (!type) return damaged(type.error());
  auto ref = cols.text_pos(3);
  if (!ref) return damaged(ref.error());
  SignerKeyRow row{std::move(*ed), std::move(*pq), std::move(*type), std::move(*ref)};
  s.reset();

  auto rev = locked->prepare_cached("SELECT effective_at FROM federation_revocations WHERE revoked_key_id = ?1");
  if (!rev) return fail(rev.error());
  Statement& r = **rev;
  r.reset();
  if (auto b = r.bind_all_borrowed(key_id); !b) return fail(b.error());
  for (;;) {
    auto m = r.step();
    if (!m) return fail(m.error());
    if (!*m) break;
    auto later = time_after(r, 0, now, false);
    if (!later) {
      r.reset();
      return fail(later.error());
    }
    if (!*later) {
      r.reset();
      return std::optional<SignerKeyRow>{};
    }
  }
  r.reset();
  return std::optional<SignerKeyRow>{std::move(row)};
}

Result<std::optional<std::string>, FountainStoreError> resolve_identity_for_occurrence(GuardedConnection& conn,
                                                                                     std::string_view occurrence,
                                                                                     UtcTime now) {
  // Worded as the directory's occurrence lookup, whose question this asks.
  auto fail = [](const SqliteError& e) {
    return backend(with_context("resolve_identity_for_occurrence: lookup_identity_for_occurrence", e));
  };
  auto locked = conn.lock_for_read();
  // Occurrence rows earliest-asserted first (the directory's occurrence
  // lookup answers with that binding, whatever order the rows were stored
  // in), each with the effective time of a revocation of that binding when
  // there is one.
  auto stmt = locked->prepare_cached(
      "SELECT o.identity_key_id, r.effective_at FROM federation_identity_occurrences AS o "
      "LEFT JOIN federation_identity_occurrence_revocations AS r "
      "ON r.identity_key_id = o.identity_key_id AND r.occurrence_key_id = o.occurrence_key_id "
      "WHERE o.occurrence_key_id = ?1 ORDER BY o.asserted_at ASC, o.identity_key_id ASC");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  s.reset();
  if (auto b = s.bind_all_borrowed(occurrence); !b) return fail(b.error());
  std::optional<std::string> out;
  for (;;) {
    auto more = s.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    // A binding whose revocation has taken effect no longer lends the
    // occurrence its identity.
    auto pending = time_after(s, 1, now, true);
    if (!pending) {
      s.reset();
      return fail(pending.error());
    }
    if (*pending) {
      out = std::string(s.column_text(0));
      break;
    }
  }
  s.reset();
  return out;
}

Result<bool, FountainStoreError> group_lists_member(GuardedConnection& conn, bool family,
                                                    std::string_view group_key_id, std::string_view identity,
                                                    UtcTime now) {
  // Worded as the directory's roster listing, whose question this asks.
  const char* context = family ? "admission_family_key_ids: list_families_for_member"
                               : "admission_community_key_ids: list_communities_for_member";
  auto fail = [context](const SqliteError& e) { return backend(with_context(context, e)); };
  auto locked = conn.lock_for_read();
  // Each roster entry for the identity, with its joined_at and the effective
  // time of the group's revocation of that member, if any.
  auto stmt = locked->prepare_cached(
      family ? "SELECT json_extract(m.value, '$.joined_at'), r.effective_at FROM federation_families AS g "
               "JOIN json_each(g.members) AS m LEFT JOIN federation_family_membership_revocations AS r "
               "ON r.family_key_id = g.family_key_id AND r.removed_identity_key_id = ?2 "
               "WHERE g.family_key_id = ?1 AND json_extract(m.value, '$.key_id') = ?2"
             : "SELECT json_extract(m.value, '$.joined_at'), r.effective_at FROM federation_communities AS g "
               "JOIN json_each(g.members) AS m LEFT JOIN federation_community_membership_revocations AS r "
               "ON r.community_key_id = g.community_key_id AND r.removed_identity_key_id = ?2 "
               "WHERE g.community_key_id = ?1 AND json_extract(m.value, '$.key_id') = ?2");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  s.reset();
  if (auto b = s.bind_all_borrowed(group_key_id, identity); !b) return fail(b.error());
  bool member = false;
  for (;;) {
    auto more = s.step();
    if (!more) {
      s.reset();
      return fail(more.error());
    }
    if (!*more) break;
    if (s.is_null(1)) {
      member = true;
      break;
    }
    // Revoked once it takes effect, unless the roster entry joined again
    // after the revocation took effect.
    auto pending = time_after(s, 1, now, true);
    if (!pending) {
      s.reset();
      return fail(pending.error());
    }
    bool rejoined = false;
    if (!*pending && !s.is_null(0)) {
      auto joined = parse_column_time(s.column_text(0));
      auto effective = parse_column_time(s.column_text(1));
      rejoined = joined && effective && *joined > *effective;
    }
    if (*pending || rejoined) {
      member = true;
      break;
    }
  }
  s.reset();
  return member;
}

Result<PublicKeySample, FountainStoreError> count_and_sample_public_keys(GuardedConnection& conn,
                                                                          std::int64_t limit, UtcTime now) {
  auto fail = [](const SqliteError& e) { return backend(with_context("sample_public_keys", e)); };
  auto locked = conn.lock_for_read();
  auto stmt = locked->prepare("SELECT key_id, valid_until FROM federation_keys ORDER BY key_id");
  if (!stmt) return fail(stmt.error());
  PublicKeySample out;
  for (;;) {
    auto m = stmt->step();
    if (!m) return fail(m.error());
    if (!*m) break;
    auto valid = time_after(*stmt, 1, now, true);
    if (!valid) return fail(valid.error());
    if (!*valid) continue;
    ++out.count;
    // The sample takes the statement's LIMIT rule, which the Postgres store
    // binds as well: a negative limit sets no bound.
    if (limit < 0 || std::cmp_less(out.sample.size(), limit)) out.sample.emplace_back(stmt->column_text(0));
  }
  return out;
}

Result<TraceBatchWrite, FountainStoreError> insert_trace_batch(GuardedConnection& conn,
                                                               const std::vector<trace::TraceEventRow>& events,
                                                               const std::vector<trace::TraceLlmCallRow>& llm_calls) {
  return insert_trace_batch(conn, events, {}, llm_calls);
}

Result<TraceBatchWrite, FountainStoreError> insert_trace_batch(GuardedConnection& conn,
                                                               const std::vector<trace::TraceEventRow>& events,
                                                               const std::vector<trace::EventRowTexts>& given_texts,
                                                               const std::vector<trace::TraceLlmCallRow>& llm_calls,
                                                               const trace::RowGate* gate) {
  TraceBatchWrite out;
  if (events.empty()) return out;
  std::vector<EventTexts> made;
  if (given_texts.size() != events.size()) {
    // The texts are made from the rows, which a gated write may not have
    // complete yet: every row through the gate first.
    for (std::size_t i = 0; gate != nullptr && i < events.size(); ++i) {
      if (!(*gate)(i)) return unexpected(trace::IngestStore::abandoned_write());
    }
    gate = nullptr;
    made.reserve(events.size());
    for (const auto& r : events) made.push_back(trace::event_row_texts(r));
  }
  const std::vector<EventTexts>& texts = given_texts.size() == events.size() ? given_texts : made;
  // The step a failure happened in, for its message.
  const char* step = "insert trace_events";
  auto write = [&](Connection& c) -> Result<void, SqliteError> {
    out = TraceBatchWrite{};
    step = "insert trace_events";
    std::vector<bool> added(events.size(), false);
    // The row id of each new event: an LLM call names the event row it was
    // read from as its parent, which the call queries join on.
    std::vector<std::int64_t> event_ids(events.size(), 0);
    // Only calls need the new rows' ids (as their parents). A gated write
    // learns its calls as its rows pass the gate, after this point, so it
    // always takes the ids: without them no call would find its parent
    // among the added rows, and every call of the batch would be dropped.
    const bool need_ids = gate != nullptr || !llm_calls.empty();
    for (std::size_t begin = 0; begin < events.size();) {
      std::size_t n = kMaxRowsPerInsert;
      while (n > events.size() - begin) n /= 2;
      for (std::size_t i = begin; gate != nullptr && i < begin + n; ++i) {
        if (!(*gate)(i)) {
          step = nullptr;
          return unexpected(SqliteError{0, "abandoned"});
        }
      }
      auto stmt = c.prepare_cached(insert_events_sql(n, need_ids));
      if (!stmt) return unexpected(std::move(stmt.error()));
      Statement& s = **stmt;
      for (std::size_t j = 0; j < n; ++j) {
        const int first = static_cast<int>(j) * kEventParams + 1;
        if (auto b = bind_event(s, first, events[begin + j], texts[begin + j]); !b) return unexpected(std::move(b.error()));
      }
      if (!need_ids) {
        auto inserted = s.execute();
        if (!inserted) return unexpected(std::move(inserted.error()));
        out.trace_events_inserted += static_cast<std::uint64_t>(*inserted);
        begin += n;
        continue;
      }
      // Rows come back in the order they went in; the search from the last
      // match on only skips the rows that met an existing one.
      std::size_t cursor = begin;
      for (;;) {
        auto more = s.step();
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) break;
        std::size_t found = events.size();
        for (std::size_t k = 0; k < n && found == events.size(); ++k) {
          const std::size_t i = begin + (cursor - begin + k) % n;
          if (!added[i] && returned_row_is(s, events[i], texts[i])) found = i;
        }
        if (found == events.size()) {
          s.reset();
          return unexpected(SqliteError{SQLITE_INTERNAL, "an inserted event row matches no row of the batch"});
        }
        added[found] = true;
        event_ids[found] = s.column_int64(0);
        ++out.trace_events_inserted;
        cursor = found + 1 < begin + n ? found + 1 : begin;
      }
      s.reset();
      begin += n;
    }
    if (!llm_calls.empty()) {
      step = "insert trace_llm_calls";
      auto stmt = c.prepare_cached(kInsertLlmCall);
      if (!stmt) return unexpected(std::move(stmt.error()));
      for (const auto& l : llm_calls) {
        if (l.event_index >= added.size() || !added[l.event_index]) continue;
        trace::TraceLlmCallRow row = l;
        if (!row.parent_event_id) row.parent_event_id = event_ids[l.event_index];
        auto n = insert_llm_call(**stmt, row);
        if (!n) return unexpected(std::move(n.error()));
        out.trace_llm_calls_inserted += static_cast<std::uint64_t>(*n);
      }
    }
    step = "insert trace_events";
    return {};
  };
  Result<void, SqliteError> written;
  if (gate != nullptr) {
    // A gated write waits on its caller row by row while it holds the
    // lock: it runs alone, in a transaction of its own, so that no other
    // caller's batch waits on those rows.
    auto locked = conn.lock();
    auto tx = locked->begin();
    if (!tx) return backend(with_context("insert trace_events", tx.error()));
    written = write(*locked);
    if (written) written = tx->commit();
  } else {
    // Batches of several callers are written back to back, one commit for
    // all that are waiting (each still whole or not at all).
    written = conn.write_grouped(write);
  }
  if (!written) {
    if (step == nullptr) return unexpected(trace::IngestStore::abandoned_write());
    return backend(with_context(step, written.error()));
  }
  return out;
}

}  // namespace orvim::persist::store::sqlite
