// The SQLite side of trace ingest: the signer key lookup and its
// diagnostics, and the one write of a verified batch.
//
// lookup_signer_key(key_id, now): the directory's key row for `key_id` if
// it is usable now, none otherwise. Usable: the row exists, its valid_from
// is not after `now`, its valid_until is NULL or after `now`, and no
// revocation of the key took effect at or before `now`. Unknown, expired,
// not yet valid and revoked keys all answer none: a trace signer is either
// a key the directory vouches for now or unknown. Failures (Backend):
// "lookup_public_key: {}" (statement or a stored time that does not read).
//
// count_and_sample_public_keys(limit): the number of keys usable by the
// expiry rule and up to `limit` of their ids ascending (all of them for a
// negative limit, as SQL's LIMIT reads it), for the unknown-key warning;
// failure "sample_public_keys: {}".
//
// insert_trace_batch(events, llm_calls): one transaction for both tables,
// so a batch is stored whole or not at all. Each event row goes through
// "INSERT ... ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type,
// attempt_index, ts) DO NOTHING"; an LLM call row is written only when the
// event row of its LLM_CALL component (`event_index` into `events`) was
// added, so a re-sent batch adds neither events nor calls. The three audit
// columns come from an ACTION_RESULT payload (an integer
// audit_sequence_number within 64 bits, string audit_entry_hash and
// audit_signature), NULL otherwise. Failures roll back: "insert
// trace_events: {}" or "insert trace_llm_calls: {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/trace/event_row.hpp"
#include "persist/trace/ingest_store.hpp"
#include "persist/trace/llm_call.hpp"

namespace orvim::persist::store::sqlite {

using trace::SignerKeyRow;
using trace::PublicKeySample;
using trace::TraceBatchWrite;

Result<std::optional<SignerKeyRow>, FountainStoreError> lookup_signer_key(GuardedConnection& conn,
                                                                          std::string_view key_id, UtcTime now);

Result<PublicKeySample, FountainStoreError> count_and_sample_public_keys(GuardedConnection& conn,
                                                                          std::int64_t limit, UtcTime now);

// The identity the directory records for an occurrence key (the first
// occurrence row whose binding is not revoked as of `now`), or none.
// Failure: "resolve_identity_for_occurrence: {}" (also for a revocation
// time that does not read).
Result<std::optional<std::string>, FountainStoreError> resolve_identity_for_occurrence(GuardedConnection& conn,
                                                                                     std::string_view occurrence,
                                                                                     UtcTime now);

// Whether the family (`family` true) or community `group_key_id` lists
// `identity` among its members (an element of `members` whose key_id is
// it) and has not revoked that membership: a membership revocation in
// effect at `now` removes the member unless the roster entry's joined_at is
// later than the revocation's effective_at. Failures:
// "admission_family_key_ids: list_families_for_member: {}" or
// "admission_community_key_ids: list_communities_for_member: {}".
Result<bool, FountainStoreError> group_lists_member(GuardedConnection& conn, bool family,
                                                    std::string_view group_key_id, std::string_view identity,
                                                    UtcTime now);

Result<TraceBatchWrite, FountainStoreError> insert_trace_batch(GuardedConnection& conn,
                                                               const std::vector<trace::TraceEventRow>& events,
                                                               const std::vector<trace::TraceLlmCallRow>& llm_calls);
// The same write with the rows' column texts made by the caller
// (`texts[i]` = trace::event_row_texts(events[i])); a `texts` of another
// length is set aside and the texts are made here, before the lock. With a
// `gate`, gate(i) is called under the lock, in row order, before row i is
// read (see ingest_store.hpp); false rolls the batch back and fails with
// "insert trace_events: abandoned by the caller".
Result<TraceBatchWrite, FountainStoreError> insert_trace_batch(GuardedConnection& conn,
                                                               const std::vector<trace::TraceEventRow>& events,
                                                               const std::vector<trace::EventRowTexts>& texts,
                                                               const std::vector<trace::TraceLlmCallRow>& llm_calls,
                                                               const trace::RowGate* gate = nullptr);

// The ingest storage step over the one SQLite connection: the functions
// above, the write under the connection's lock and the directory lookups
// through its read side (`lock_for_read`), so that a caller's lookup does
// not wait for another caller's batch being written.
class SqliteIngestStore final : public trace::IngestStore {
 public:
  explicit SqliteIngestStore(GuardedConnection& conn) : conn_(conn) {}

  Result<std::optional<SignerKeyRow>, FountainStoreError> lookup_signer_key(std::string_view key_id,
                                                                            UtcTime now) override {
    return sqlite::lookup_signer_key(conn_, key_id, now);
  }
  Result<PublicKeySample, FountainStoreError> count_and_sample_public_keys(std::int64_t limit,
                                                                           UtcTime now) override {
    return sqlite::count_and_sample_public_keys(conn_, limit, now);
  }
  Result<std::optional<std::string>, FountainStoreError> resolve_identity_for_occurrence(std::string_view occurrence,
                                                                                         UtcTime now) override {
    return sqlite::resolve_identity_for_occurrence(conn_, occurrence, now);
  }
  Result<bool, FountainStoreError> group_lists_member(bool family, std::string_view group_key_id,
                                                      std::string_view identity, UtcTime now) override {
    return sqlite::group_lists_member(conn_, family, group_key_id, identity, now);
  }
  Result<TraceBatchWrite, FountainStoreError> insert_trace_batch(
      const std::vector<trace::TraceEventRow>& events, const std::vector<trace::TraceLlmCallRow>& llm_calls) override {
    return sqlite::insert_trace_batch(conn_, events, llm_calls);
  }
  Result<TraceBatchWrite, FountainStoreError> insert_trace_batch_with_texts(
      const std::vector<trace::TraceEventRow>& events, const std::vector<trace::EventRowTexts>& texts,
      const std::vector<trace::TraceLlmCallRow>& llm_calls, const trace::RowGate* gate = nullptr) override {
    return sqlite::insert_trace_batch(conn_, events, texts, llm_calls, gate);
  }

 private:
  GuardedConnection& conn_;
};

}  // namespace orvim::persist::store::sqlite
