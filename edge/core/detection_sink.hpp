// Where the probe-pattern observer's detections about peers are stored: the
// engine's `edge_detection_events` table. The write is idempotent on the
// detection id: the same event again succeeds without a second row, another
// event under a used id is refused as a conflict. The sink stores the event
// as given; the observer computes its row hash and signature.
//
// The subject must be a key of the federation directory (the table's
// foreign key decides, on both back ends). A refused write stores nothing
// and is `detection_backend` "insert edge_detection_events: {}" with the
// store's text, as is any other failure of the insert.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/analytics/records.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::edge {

// The record as the engine stores it (persist/analytics/records.hpp).
using EdgeDetectionEvent = persist::analytics::EdgeDetectionEvent;

struct DetectionSinkError {
  enum class Kind : std::uint8_t { InvalidArgument, Conflict, Backend };
  Kind kind = Kind::Backend;
  std::string message;
  std::string_view code() const;  // "detection_invalid_argument", "detection_conflict", "detection_backend"
};

class DetectionSink {
 public:
  virtual ~DetectionSink() = default;
  virtual Result<void, DetectionSinkError> persist(EdgeDetectionEvent event) = 0;
};

// The SQLite implementation over the engine's guarded connection.
std::shared_ptr<DetectionSink> make_sqlite_detection_sink(
    std::shared_ptr<persist::store::sqlite::GuardedConnection> connection);

// The Postgres implementation over the engine's pool.
std::shared_ptr<DetectionSink> make_postgres_detection_sink(
    std::shared_ptr<persist::store::postgres::PostgresBackend> backend);

// The sink of the engine's back end, chosen by its tag; none when the tag's
// back end is missing from the hand-off.
std::shared_ptr<DetectionSink> make_detection_sink(const persist::engine::BackendDispatch& backend);

}  // namespace orvim::edge
