// The detection sinks: the engine's own edge-detection put on each back end
// (insert-or-nothing, then a row-hash comparison), with one mapping of its
// failures.
#include "edge/core/detection_sink.hpp"

#include "persist/store/postgres/analytics_derived.hpp"
#include "persist/store/sqlite/analytics_derived.hpp"

namespace orvim::edge {

namespace {

namespace sq = persist::store::sqlite;
namespace pg = persist::store::postgres;

using DerivedResult = Result<void, persist::analytics::DerivedError>;

// The put's failure as the sink's; a store failure keeps the store's text,
// whatever the database refused (an unknown subject included).
Result<void, DetectionSinkError> sink_result(DerivedResult stored) {
  // Success carries no value, so an insert and a repeat of the same event look alike to the
  // caller.
  if (stored) return {};
  using K = persist::analytics::DerivedErrorKind;
  using SK = DetectionSinkError::Kind;
  switch (stored.error().kind) {
    case K::Conflict: return unexpected(DetectionSinkError{SK::Conflict, stored.error().message});
    case K::InvalidArgument: return unexpected(DetectionSinkError{SK::InvalidArgument, stored.error().message});
    // Every kind other than the two above lands here, so a kind added to the store's enum is
    // reported as a back-end failure until it gets its own case.
    default: return unexpected(DetectionSinkError{SK::Backend, stored.error().message});
  }
}

class SqliteDetectionSink final : public DetectionSink {
 public:
  explicit SqliteDetectionSink(std::shared_ptr<sq::GuardedConnection> conn) : conn_(std::move(conn)) {}

  // The event arrives by value and goes to the store call unchanged; sink_result then turns the
  // store's answer into the sink's error type.
  Result<void, DetectionSinkError> persist(EdgeDetectionEvent e) override {
    return sink_result(sq::put_edge_detection_event(*conn_, e));
  }

 private:
  // Shared ownership keeps the connection alive as long as the sink; persist dereferences it
  // unchecked, so it must not be null.
  std::shared_ptr<sq::GuardedConnection> conn_;
};

class PostgresDetectionSink final : public DetectionSink {
 public:
  explicit PostgresDetectionSink(std::shared_ptr<pg::PostgresBackend> backend) : backend_(std::move(backend)) {}

  Result<void, DetectionSinkError> persist(EdgeDetectionEvent e) override {
    return sink_result(pg::pg_put_edge_detection_event(*backend_, e));
  }

 private:
  // Must not be null either, for the same reason; make_detection_sink tests its pointer before
  // building this sink.
  std::shared_ptr<pg::PostgresBackend> backend_;
};

}  // namespace

std::string_view DetectionSinkError::code() const {
  // Indexed by the numeric value of Kind, so the order must follow the enum: Conflict is 1 and
  // picks "detection_conflict". A new Kind needs its entry at the same position, or the lookup
  // reads past the end.
  static constexpr std::string_view kCodes[] = {"detection_invalid_argument", "detection_conflict",
                                                "detection_backend"};
  return kCodes[static_cast<std::size_t>(kind)];
}

std::shared_ptr<DetectionSink> make_sqlite_detection_sink(std::shared_ptr<sq::GuardedConnection> connection) {
  return std::make_shared<SqliteDetectionSink>(std::move(connection));
}

std::shared_ptr<DetectionSink> make_postgres_detection_sink(std::shared_ptr<pg::PostgresBackend> backend) {
  return std::make_shared<PostgresDetectionSink>(std::move(backend));
}

std::shared_ptr<DetectionSink> make_detection_sink(const persist::engine::BackendDispatch& backend) {
  // The tag alone decides: with a Sqlite tag and no sqlite pointer the result is null, even if a
  // postgres pointer is set.
  if (backend.kind == persist::engine::BackendKind::Sqlite) {
    return backend.sqlite ? make_sqlite_detection_sink(backend.sqlite->connection()) : nullptr;
  }
  // Any tag other than Sqlite is taken as Postgres, so a third back end would need its own branch
  // before this line.
  return backend.postgres ? make_postgres_detection_sink(backend.postgres) : nullptr;
}

}  // namespace orvim::edge
