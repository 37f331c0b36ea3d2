// The derived detection store on SQLite: detection events, edge detection
// events and calibration bundles. Nothing here checks signatures: detection
// events and bundles reach these functions only after their hybrid signature
// has been verified against the directory (persist/analytics/admission.hpp);
// edge events are stored with the signature and its flag as given.
//
// Invariants:
//   1. Rows are written once. A repeated put with the same key and the same
//      signed content (canonical_bytes; persist_row_hash for edge events)
//      succeeds without writing; other content is derived_conflict and the
//      stored row stays as it was.
//   2. At most one calibration bundle is current. A put with is_current
//      clears the previous mark and inserts the new row in one transaction;
//      a failed or conflicting put leaves the mark where it was.
//   3. Reads never return a tombstoned detection event (erased trace): the
//      listing leaves tombstones out, so one erasure never fails a query;
//      a repeated put of a tombstoned id stays refused.
//
// Tables: rododazaz_derived_detection_events, edge_detection_events,
// rododazaz_derived_calibration_bundles. Messages are in the .cpp at each
// step ("insert detection_events: {}", "clear prior current: {}", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/args/records.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/statement.hpp"

namespace orvim::persist::store::sqlite {

using analytics::DerivedError;

// The checks and conflict texts every back end's puts share: a detection
// event's hash and signature lengths, a bundle's signature lengths
// (derived_invalid_argument "{field} must be {n} bytes (got {m})").
Result<void, DerivedError> check_detection_event(const analytics::DetectionEvent& e);
Result<void, DerivedError> check_signature_lengths(const std::vector<std::uint8_t>& ed25519_sig,
                                                   const std::vector<std::uint8_t>& ml_dsa_65_sig);
DerivedError detection_conflict(const std::string& detection_id);
DerivedError bundle_conflict(std::int32_t version);

// Stored rows are read in two steps: a raw read of the columns by name
// (required text, integer, real or blob; a missing column, NULL or another
// storage class is the row error), then the conversion into the record,
// whose failures are derived_backend: "detection_id not a UUID: {}",
// "unknown severity in DB: {}", "unknown conformity_variant in DB: {}",
// "cohort_cell decode: {}", "conformity_payload decode: {}",
// "projection_metadata decode: {}", "cohort_centroids decode: {}".
// Integers keep their low 32 bits; an unparsable stored time reads as now.
struct DetectionEventRaw {
  std::string detection_id, trace_id;
  std::vector<std::uint8_t> body_sha256;
  std::string detector, severity, cohort_cell, conformity_variant, conformity_payload, tessaly_version;
  std::int64_t ratchet_calibration_version = 0;
  std::vector<std::uint8_t> canonical_bytes, ed25519_sig, ml_dsa_65_sig;
  std::string signing_key_id, ts;
};
struct CalibrationBundleRaw {
  std::int64_t ratchet_calibration_version = 0;
  std::string projection_version, calibrated_at, calibration_corpus_sha256;
  std::int64_t calibration_corpus_n = 0, sample_size_gate = 0;
  double manifold_threshold_global = 0;
  std::string projection_metadata, cohort_centroids;
  std::int64_t is_current = 0;
  std::vector<std::uint8_t> canonical_bytes, ed25519_sig, ml_dsa_65_sig;
  std::string signing_key_id, inserted_at;
};
Result<DetectionEventRaw, std::string> sqlite_read_detection_event_row(const Statement& row);
Result<analytics::DetectionEvent, DerivedError> sqlite_row_to_detection_event(DetectionEventRaw raw);
Result<CalibrationBundleRaw, std::string> sqlite_read_calibration_bundle_row(const Statement& row);
Result<analytics::CalibrationBundle, DerivedError> sqlite_row_to_calibration_bundle(CalibrationBundleRaw raw);

Result<void, DerivedError> put_detection_event(GuardedConnection& conn, const analytics::DetectionEvent& e);
// Newest first, at most 1000.
Result<std::vector<analytics::DetectionEvent>, DerivedError> get_detection_events(GuardedConnection& conn,
                                                                                 const args::EventFilterJson& f);

Result<void, DerivedError> put_edge_detection_event(GuardedConnection& conn, const analytics::EdgeDetectionEvent& e);
// By tenant_id, observed_at, detection_id ascending; at most the filter's
// limit (1000 when absent).
Result<std::vector<analytics::EdgeDetectionEvent>, DerivedError> get_edge_detection_events(
    GuardedConnection& conn, const args::EdgeEventFilterJson& f);

Result<void, DerivedError> put_calibration_bundle(GuardedConnection& conn, const analytics::CalibrationBundle& b);
Result<std::optional<analytics::CalibrationBundle>, DerivedError> get_current_calibration_bundle(
    GuardedConnection& conn);
Result<std::optional<analytics::CalibrationBundle>, DerivedError> get_calibration_bundle_by_version(
    GuardedConnection& conn, std::int32_t version);

}  // namespace orvim::persist::store::sqlite
