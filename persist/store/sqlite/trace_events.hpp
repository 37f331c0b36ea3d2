// Reading stored trace events on SQLite: the row decoder and the paged event
// feed, with the store error they fail with.
//
// The feed. `fetch_trace_events_page` returns up to `limit` rows whose
// event_id is greater than `after_event_id`, ascending by event_id, only
// those of `agent_id_hash` when one is given (the empty text is a real
// filter value). The values reach SQLite unchanged (a negative limit means
// no limit there). A consumer keeps the largest event_id it has seen and
// passes it back; event ids grow on insert, so no row is seen twice. The
// whole page is read under the connection lock; a failure returns no rows.
//
// The decoder (`sqlite_row_to_trace_event`) finds columns by name (ASCII
// case ignored, first match) and reads them in this order, the first
// failure being the row's error:
//
//   1. event_id            required INTEGER
//   2. event_type          required TEXT, one of the twelve event names
//   3. trace_level         required TEXT, generic | detailed | full_traces
//   4. attempt_index       required INTEGER in 0..4294967295
//   5. payload             required TEXT holding one JSON document (the
//                          feed checks only that it is text; see below); an
//                          object is kept, any other document reads as {}
//   6. ts                  required TEXT, RFC 3339 (T, t or blank between
//                          date and time, any offset) converted to UTC
//   7. scrub_timestamp     optional TEXT, as ts
//   8. signature_verified, pii_scrubbed   required INTEGER, non-zero is true
//   9. verification_source required TEXT, persist | edge
//  10. the rest: texts as stored (required: trace_id, thought_id,
//      agent_id_hash, signature, signing_key_id, schema_version,
//      cohort_scope), cost_llm_calls / cost_tokens optional INTEGER within
//      the signed 32-bit range, cost_usd optional REAL (an INTEGER reads as
//      its value)
//
// A time text that does not parse reads as the current time: these rows
// are an event log read for display and export, and one damaged row must
// not stop a consumer's cursor for good. (The directory's readers, whose
// times decide expiry and revocation, refuse such rows instead.)
//
// Row error texts: "Invalid column name: {}", "Invalid column type {class}
// at index: {i}, name: {name}", "Integer {v} out of range at index {i}",
// "Conversion error from type {class} at index: {i}, {cause}" with the
// causes "unknown event_type: {}", "unknown trace_level: {}",
// "attempt_index out of range: {}", "unknown verification_source: {}" or
// the JSON reader's text; classes are Null, Integer, Real, Text, Blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/statement.hpp"
#include "persist/trace/event_row.hpp"

namespace orvim::persist::store::sqlite {

// The store error of the trace-event feed (and, as they arrive, of the
// fountain and aggregation operations, which add their own variants).
//
//   kind            code                     display
//   NotImplemented  "store_not_implemented"  "not implemented: {}"
//   Backend         "store_backend"          "backend: {}"
//   Migration       "store_migration"        "migration: {}"
enum class FountainStoreErrorKind : std::uint8_t { NotImplemented, Backend, Migration };

struct FountainStoreError {
  FountainStoreErrorKind kind = FountainStoreErrorKind::Backend;
  std::string detail;

  std::string_view code() const;
  std::string display() const;
  friend bool operator==(const FountainStoreError&, const FountainStoreError&) = default;
};

// The 40 columns the trace-event statements select, in table order.
inline constexpr const char* kTraceEventColumns =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
    "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
    "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
    "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
    "verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";

// sqlite_row_to_trace_event: the current row of `row` as a record, or the
// row error's text (see above).
Result<trace::TraceEventRow, std::string> sqlite_row_to_trace_event(const Statement& row);

// fetch_trace_events_page: see above. The page's rows keep their payload
// as the stored text (`stored_payload`), unparsed: most pages go straight to
// the host, and building every payload's tree here cost as much as the rest
// of the read. `feed_payload_text` gives a row's host payload text; a stored
// payload that is not JSON fails there with the row error the decoder gave
// before ("row map: Conversion error from type Text at index: 12, {}").
// When the page itself fails on a later column or row, such a payload still
// comes first: the failure is the one a decoder parsing every payload in its
// turn would have met.
//
// Failures are Backend errors with the
// details "prepare: {}" (statement preparation), "query_map: {}" (binding)
// and "row map: {}" (stepping or decoding), each holding SQLite's text or
// the row error.
Result<std::vector<trace::TraceEventRow>, FountainStoreError> fetch_trace_events_page(
    GuardedConnection& conn, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash);

Result<std::string, FountainStoreError> feed_payload_text(const trace::TraceEventRow& row);

}  // namespace orvim::persist::store::sqlite
