// The storage step of trace ingest, behind one interface with a body per
// back end (SQLite: persist/store/sqlite/traces.hpp, Postgres:
// persist/store/postgres/ingest_store.hpp).
//
// The pipeline (ingest.hpp) parses, verifies, scrubs, signs and scores a
// batch once, whatever the back end; it asks the store only these questions
// and makes this one write:
//
//   lookup_signer_key(key_id, now): the directory's key row for `key_id`
//     if it is usable at `now`: the row exists, valid_from is not after
//     `now`, valid_until is unset or after `now`, and no revocation of the
//     key took effect at or before `now`. Unknown, expired, not yet valid
//     and revoked keys all answer none.
//   count_and_sample_public_keys(limit, now): the number of keys whose
//     valid_until is unset or after `now`, and up to `limit` of their ids
//     ascending (the unknown-key warning's census).
//   For these two the Postgres store takes "now" from the database server
//   (its NOW()) and ignores the argument, so every engine on one database
//   judges a key alike; SQLite, which has no other clock, uses `now`.
//   resolve_identity_for_occurrence(occurrence, now): the identity the
//     directory binds the occurrence key to (the earliest binding not
//     revoked as of `now`), or none.
//   group_lists_member(family, group, identity, now): whether the family
//     (or community) roster lists `identity` and has not revoked that
//     membership as of `now` (a roster entry that joined after the
//     revocation took effect counts again).
//   insert_trace_batch(events, llm_calls): one transaction for the event
//     rows and the LLM call rows of a batch, so a batch is stored whole or
//     not at all. An event row that meets a stored one with the same
//     (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts)
//     is skipped; an LLM call row is written only when the event row it
//     was read from (`event_index` into `events`) was added, with that
//     row's event_id as its parent unless it names one, so a re-sent batch
//     adds neither events nor calls.
//   insert_trace_batch_with_texts(events, texts, llm_calls, gate): the same
//     write, given the texts of each event row's time and payload columns
//     (`texts[i]` is event_row_texts(events[i])), which the pipeline builds
//     on its workers. A store that binds other forms ignores them (the
//     default); a `texts` of another length than `events` is ignored too.
//     With a `gate`, the store calls gate(i) on its own thread, for i in
//     increasing order, before it reads events[i] or texts[i]: the caller
//     may complete that row and its texts (it owns them) before returning
//     true, and may add to `llm_calls` until the last row has passed (the
//     store reads them after that). A gate that returns
//     false abandons the write: nothing of the batch is stored and the store
//     fails ("insert trace_events: abandoned by the caller"). The default
//     passes every row through the gate before it writes.
//
// Every failure is a `store_backend` error whose detail names the step.
// Implementations may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/trace/event_row.hpp"
#include "persist/trace/llm_call.hpp"

namespace orvim::persist::trace {

using StoreError = store::sqlite::FountainStoreError;

struct SignerKeyRow {
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
};

struct PublicKeySample {
  std::int64_t count = 0;
  std::vector<std::string> sample;
};

// The column texts of an event row that take real work to build (the
// payload's canonical JSON above all), made before a store's lock is taken.
struct EventRowTexts {
  std::string ts;
  std::string payload;
  std::optional<std::string> scrub_ts;
};

inline EventRowTexts event_row_texts(const TraceEventRow& r) {
  return EventRowTexts{event_ts_text(r.ts), event_payload_text(r),
                       r.scrub_timestamp ? std::optional<std::string>(event_ts_text(*r.scrub_timestamp))
                                         : std::nullopt};
}

using RowGate = std::function<bool(std::size_t)>;

struct TraceBatchWrite {
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
};

class IngestStore {
 public:
  virtual ~IngestStore() = default;

  virtual Result<std::optional<SignerKeyRow>, StoreError> lookup_signer_key(std::string_view key_id,
                                                                            UtcTime now) = 0;
  virtual Result<PublicKeySample, StoreError> count_and_sample_public_keys(std::int64_t limit, UtcTime now) = 0;
  virtual Result<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
      std::string_view occurrence, UtcTime now) = 0;
  virtual Result<bool, StoreError> group_lists_member(bool family, std::string_view group_key_id,
                                                      std::string_view identity, UtcTime now) = 0;
  virtual Result<TraceBatchWrite, StoreError> insert_trace_batch(const std::vector<TraceEventRow>& events,
                                                                 const std::vector<TraceLlmCallRow>& llm_calls) = 0;
  virtual Result<TraceBatchWrite, StoreError> insert_trace_batch_with_texts(
      const std::vector<TraceEventRow>& events, const std::vector<EventRowTexts>& texts,
      const std::vector<TraceLlmCallRow>& llm_calls, const RowGate* gate = nullptr) {
    (void)texts;
    for (std::size_t i = 0; gate != nullptr && i < events.size(); ++i) {
      if (!(*gate)(i)) return unexpected(abandoned_write());
    }
    return insert_trace_batch(events, llm_calls);
  }

  static StoreError abandoned_write() {
    return StoreError{store::sqlite::FountainStoreErrorKind::Backend, "insert trace_events: abandoned by the caller"};
  }
};

}  // namespace orvim::persist::trace
