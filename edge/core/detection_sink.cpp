// The SQLite detection sink: the engine's own edge-detection put
// (insert-or-nothing, then a row-hash comparison).
#include "edge/core/detection_sink.hpp"

#include "persist/store/sqlite/analytics_derived.hpp"

namespace orvim::edge {

namespace {

namespace sq = persist::store::sqlite;

class SqliteDetectionSink final : public DetectionSink {
 public:
  explicit SqliteDetectionSink(std::shared_ptr<sq::GuardedConnection> conn) : conn_(std::move(conn)) {}

  Result<void, DetectionSinkError> persist(EdgeDetectionEvent e) override {
    auto stored = sq::put_edge_detection_event(*conn_, e);
    if (stored) return {};
    using K = persist::analytics::DerivedErrorKind;
    switch (stored.error().kind) {
      case K::Conflict: return unexpected(DetectionSinkError{DetectionSinkError::Kind::Conflict, stored.error().message});
      case K::InvalidArgument:
        return unexpected(DetectionSinkError{DetectionSinkError::Kind::InvalidArgument, stored.error().message});
      default: return unexpected(backend(stored.error().message));
    }
  }

 private:
  static DetectionSinkError backend(std::string m) { return {DetectionSinkError::Kind::Backend, std::move(m)}; }
  std::shared_ptr<sq::GuardedConnection> conn_;
};

}  // namespace

std::string_view DetectionSinkError::code() const {
  static constexpr std::string_view kCodes[] = {"detection_invalid_argument", "detection_conflict",
                                                "detection_backend"};
  return kCodes[static_cast<std::size_t>(kind)];
}

std::shared_ptr<DetectionSink> make_sqlite_detection_sink(std::shared_ptr<sq::GuardedConnection> connection) {
  return std::make_shared<SqliteDetectionSink>(std::move(connection));
}

}  // namespace orvim::edge
