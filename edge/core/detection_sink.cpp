// The SQLite detection sink: insert-or-nothing, then a row-hash comparison.
#include "edge/core/detection_sink.hpp"

#include "base/time.hpp"
#include "persist/store/sqlite/error.hpp"

namespace orvim::edge {

namespace {

namespace sq = persist::store::sqlite;

class SqliteDetectionSink final : public DetectionSink {
 public:
  explicit SqliteDetectionSink(std::shared_ptr<sq::GuardedConnection> conn) : conn_(std::move(conn)) {}

  Result<void, DetectionSinkError> persist(EdgeDetectionEvent e) override {
    auto c = conn_->lock();
    const std::string observed = format_rfc3339(e.observed_at, FracDigits::Auto, UtcSuffix::PlusZero);
    const std::string evidence = json::to_compact_string(e.evidence);
    auto inserted = c->execute(
        "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
        "evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (detection_id) DO NOTHING",
        e.detection_id, e.tenant_id, e.detector_kind, e.subject_key_id, observed, evidence, e.severity, e.signature,
        e.signing_key_id, static_cast<std::int64_t>(e.signature_verified ? 1 : 0), e.persist_row_hash);
    if (!inserted) return unexpected(backend(sq::with_context("insert edge_detection_events", inserted.error())));
    if (*inserted == 1) return {};
    auto stmt = c->prepare_cached("SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1");
    if (!stmt) return unexpected(backend(sq::with_context("conflict check", stmt.error())));
    if (auto b = (*stmt)->bind_all(e.detection_id); !b) {
      return unexpected(backend(sq::with_context("conflict check", b.error())));
    }
    auto row = (*stmt)->step();
    if (!row) return unexpected(backend(sq::with_context("conflict check", row.error())));
    if (*row && !(*stmt)->is_null(0) && (*stmt)->column_text(0) != e.persist_row_hash) {
      return unexpected(DetectionSinkError{DetectionSinkError::Kind::Conflict,
                                           "detection_id " + e.detection_id +
                                               " already exists with different persist_row_hash"});
    }
    return {};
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
