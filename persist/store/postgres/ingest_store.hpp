// Trace ingest on Postgres: the storage step of the pipeline (the interface
// and its contract are in persist/trace/ingest_store.hpp) over the pool.
//
// Reads. Each lookup checks out a client of its own (a nested lease when the
// calling thread already holds one) and compares times on the server against
// the `now` the pipeline passes, so one batch is judged at one instant on
// either back end. The occurrence binding that answers is the earliest
// asserted one that is not revoked (ties by identity key id).
//
// The write. One client; one transaction ("START TRANSACTION" ... "COMMIT")
// for both tables, so a batch is stored whole or not at all. First, one id
// per event row is taken from the table's identity sequence and given to
// the rows in batch order (so ids follow the batch, as on SQLite, where
// readers order a trace's events of one instant by id). Then the rows go
// in by COPY, the server's cheapest way in, in three more round trips:
//   a. the transaction's start;
//   b. the event rows, in the order of their keys (of two rows with one
//      key, the batch's first), by "COPY rododazaz.trace_events (event_id,
//      trace_id, ...) FROM STDIN" in text format;
//   c. in one pipeline, the LLM call rows as the statements below write
//      them, then the commit.
// A copy has no conflict rule: a row already stored (a batch sent again,
// or another writer's) fails it on the unique key, and the server logs
// that failure as an error of its own. Any failure of a step rolls the
// transaction back and the batch is written again by statements, which
// give way to such rows and report every refusal as below. A session that
// the caller already holds inside a transaction writes by statements from
// the start (a failed copy would abort the caller's transaction).
// The statements go out in one pipeline (PgConnection::exec_pipeline), one
// round trip whatever the batch's size: the transaction's start; the event
// rows as multi-row statements of kEventRowsPerStatement rows, the rest in
// statements of a power of two below that (40 parameters a row, its id
// first; the protocol carries at most 65535 parameters), each size
// prepared once per session and run prepared afterwards, so the server
// parses and plans none of them again; the rows go in the order of their
// dedup keys, so two batches sharing events wait on each other's keys in
// one order and never in a cycle: "INSERT INTO rododazaz.trace_events
// (event_id, trace_id, ...) VALUES ($1,...,$40),(...) ON CONFLICT
// (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO
// NOTHING" (of two rows with one key, the batch's first is kept); the LLM
// call rows (26 parameters a row and their event's reserved id, no
// conflict rule), each with its event's id as parent unless it names one,
// kept only when their event's row was added (the reserved id is in the
// table, which only this transaction can have done); then the commit. Each
// statement's affected rows count the rows it added.
// A session that the caller already holds inside a transaction writes
// inside that one (no start, no commit of its own).
// Event and call times are bound at the microsecond, the server's
// precision. Attempt indexes are 32-bit columns here: a larger one fails
// the batch before anything is sent (a call row's too, whether or not its
// event turns out to be new).
//
// Failures (all `store_backend`): the checkout's text unchanged; "begin tx:
// {}"; "attempt_index {} exceeds i32::MAX (postgres INT)" (event row);
// "parent_attempt_index {} exceeds i32::MAX" and "attempt_index {} exceeds
// i32::MAX" (call row); "insert trace_events: {}"; "insert trace_llm_calls:
// {}"; "commit: {}"; reads: "lookup_public_key: {}", "sample_public_keys:
// {}", "resolve_identity_for_occurrence: {}", "admission_family_key_ids:
// list_families_for_member: {}" and "admission_community_key_ids:
// list_communities_for_member: {}", each with the client's text or the
// column decoder's.
#pragma once

#include <cstddef>
#include <memory>

#include "persist/store/postgres/backend.hpp"
#include "persist/trace/ingest_store.hpp"

namespace orvim::persist::store::postgres {

inline constexpr std::size_t kEventRowsPerStatement = 256;
inline constexpr std::size_t kLlmCallRowsPerStatement = 256;

class PostgresIngestStore final : public trace::IngestStore {
 public:
  explicit PostgresIngestStore(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  Result<std::optional<trace::SignerKeyRow>, trace::StoreError> lookup_signer_key(std::string_view key_id,
                                                                                  UtcTime now) override;
  Result<trace::PublicKeySample, trace::StoreError> count_and_sample_public_keys(std::int64_t limit,
                                                                                 UtcTime now) override;
  Result<std::optional<std::string>, trace::StoreError> resolve_identity_for_occurrence(std::string_view occurrence,
                                                                                        UtcTime now) override;
  Result<bool, trace::StoreError> group_lists_member(bool family, std::string_view group_key_id,
                                                     std::string_view identity, UtcTime now) override;
  Result<trace::TraceBatchWrite, trace::StoreError> insert_trace_batch(
      const std::vector<trace::TraceEventRow>& events, const std::vector<trace::TraceLlmCallRow>& llm_calls) override;

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

// fetch_trace_events_page on Postgres: the SQLite feed's contract
// (persist/store/sqlite/trace_events.hpp) over rododazaz.trace_events: up
// to `limit` rows with event_id above `after_event_id` ascending, only
// those of `agent_id_hash` when given; a negative limit means no limit.
// Failures: the checkout's text, "query_map: {}" (the statement) or "row
// map: {}" (a row that does not decode: a column of another type, a NULL
// required value, an unknown event type, trace level or verification
// source, a negative attempt index). A payload that is not an object reads
// as {}.
Result<std::vector<trace::TraceEventRow>, trace::StoreError> fetch_trace_events_page(
    PostgresBackend& backend, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash);

}  // namespace orvim::persist::store::postgres
