// The derived detection store on Postgres: detection events, edge detection
// events and calibration bundles, with the invariants of the SQLite store
// (store/sqlite/analytics_derived.hpp): rows written once (a repeat with the
// same signed content succeeds without writing, other content is
// derived_conflict), at most one current bundle (cleared and set in one
// transaction; the partial unique index also enforces it), and listings that
// leave erased detection events out.
//
// Each operation takes its client with pg_acquire_client (four attempts); a
// failed checkout is derived_backend with the pool's text.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/args/records.hpp"
#include "persist/store/postgres/backend.hpp"

namespace orvim::persist::store::postgres {

using analytics::DerivedError;

Result<void, DerivedError> pg_put_detection_event(PostgresBackend& backend, const analytics::DetectionEvent& e);
Result<std::vector<analytics::DetectionEvent>, DerivedError> pg_get_detection_events(PostgresBackend& backend,
                                                                                    const args::EventFilterJson& f);
Result<void, DerivedError> pg_put_edge_detection_event(PostgresBackend& backend,
                                                       const analytics::EdgeDetectionEvent& e);
Result<std::vector<analytics::EdgeDetectionEvent>, DerivedError> pg_get_edge_detection_events(
    PostgresBackend& backend, const args::EdgeEventFilterJson& f);
Result<void, DerivedError> pg_put_calibration_bundle(PostgresBackend& backend, const analytics::CalibrationBundle& b);
Result<std::optional<analytics::CalibrationBundle>, DerivedError> pg_get_current_calibration_bundle(
    PostgresBackend& backend);
Result<std::optional<analytics::CalibrationBundle>, DerivedError> pg_get_calibration_bundle_by_version(
    PostgresBackend& backend, std::int32_t version);

}  // namespace orvim::persist::store::postgres
