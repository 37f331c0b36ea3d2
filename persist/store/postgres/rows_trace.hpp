// Row decoders of the trace corpus on Postgres: rododazaz.trace_events,
// rododazaz.trace_llm_calls, the per-trace aggregate rows the trace queries
// compute from them, and rododazaz_derived.calibration_bundles. One result
// row in, one record out; the statements belong to the readers.
//
// Columns are read by name with the typed getters of client.hpp: a missing
// column, another SQL type or NULL where the decoder needs a value is
// "decode column {}: {}". Each decoder stops at its first failure, in the
// order listed.
//
// pg_row_to_trace_event (the 40 columns of sqlite::kTraceEventColumns;
// the three audit columns are not read), `store_backend`:
//   1. event_type           one of the twelve upper-case names, else
//                           "unknown event_type in trace_events row: {}"
//   2. trace_level          generic | detailed | full_traces, else
//                           "unknown trace_level: {}"
//   3. verification_source  persist | edge, else
//                           "unknown verification_source in trace_events row: {}"
//   4. attempt_index        INTEGER, a negative one fails with
//                           "attempt_index {} negative — schema CHECK should have rejected"
//   5. payload              JSONB; an object is kept, any other value reads {}
//   6. the rest in select-list order. Required although the table lets them
//      be NULL: agent_id_hash, signature, signing_key_id, schema_version,
//      cohort_scope.
//
// pg_row_to_llm_call (the 26 columns of sqlite::kLlmCallColumns, bare or
// aliased from `lc.`), `read_backend`:
//   1. parent_event_type  one of the twelve names, else
//                         "unknown parent_event_type in trace_llm_calls: {}"
//   2. status             one of the six status words, else
//                         "unknown llm_call status: {}"
//   3. parent_attempt_index, attempt_index   INTEGER, negative fails with
//                         "parent_attempt_index {} negative" /
//                         "attempt_index {} negative"
//   4. the rest; trace_id, thought_id, handler_name, service_name, ts and
//      duration_ms required.
// The SQLite reader turns these faults into UNKNOWN and 0 instead; the
// engine writes neither on any back end, so the two agree on every row it
// stored, and a row damaged on Postgres is reported rather than shown as
// something it is not.
//
// pg_row_to_trace_summary (one GROUP BY trace_id aggregate row; extra
// columns are ignored), `read_backend`: trace_level first, read as the JSON
// string holding the stored text ("trace_level decode: {}" with the JSON
// reader's message); trace_id, thought_id, agent_id_hash, schema_version,
// started_at and completed_at required; every other column optional (a NULL
// signature_verified reads false).
//
// pg_row_to_repository_sample (one per-trace sample row), `read_backend`:
// every column optional, each read as its type.
//
// pg_row_to_calibration_bundle: the fifteen columns of kPgCalibrationColumns,
// all NOT NULL in the table. A column that does not read fails with
// "error retrieving column {position}: {client text}": only a table of
// another shape can do that, and the caller reports it as its backend error
// rather than ending the process.
#pragma once

#include <string>

#include "base/error.hpp"
#include "persist/analytics/records.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/trace/event_row.hpp"
#include "persist/trace/llm_call.hpp"
#include "persist/trace/query_records.hpp"
#include "persist/trace/query_scope.hpp"

namespace orvim::persist::store::postgres {

Result<trace::TraceEventRow, sqlite::FountainStoreError> pg_row_to_trace_event(const PgRow& row);
Result<trace::TraceLlmCallRow, trace::ReadError> pg_row_to_llm_call(const PgRow& row);
Result<trace::TraceSummary, trace::ReadError> pg_row_to_trace_summary(const PgRow& row);
Result<trace::RepositorySample, trace::ReadError> pg_row_to_repository_sample(const PgRow& row);

// The select list of calibration-bundle reads, in decoding order (the
// threshold, a REAL, widened so it reads as a double).
inline constexpr const char* kPgCalibrationColumns =
    "ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global::float8 AS manifold_threshold_global, "
    "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
    "signing_key_id, inserted_at";
Result<analytics::CalibrationBundle, std::string> pg_row_to_calibration_bundle(const PgRow& row);

}  // namespace orvim::persist::store::postgres
