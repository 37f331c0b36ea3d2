#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::store::sqlite {

Result<OpenedStore, OpenError> open_sqlite_store(const std::string& filename, bool in_memory) {
  auto conn = Connection::open(filename);
  if (!conn) {
    return unexpected(make_open_error(in_memory ? OpenErrorKind::open_in_memory : OpenErrorKind::open,
                                      conn.error().message));
  }
  if (auto set = conn->apply_pragmas(); !set) {
    return unexpected(make_open_error(OpenErrorKind::pragmas, set.error().message));
  }
  // SQLite reads a negative cache_size as KiB and a positive one as pages, so -32768 means 32 MiB.
  if (auto set = conn->execute_batch("PRAGMA cache_size = -" + std::to_string(kStoreCacheKiB)); !set) {
    return unexpected(make_open_error(OpenErrorKind::pragmas, set.error().message));
  }
  auto report = run_sqlite_migrations("sqlite", *conn);
  if (!report) return unexpected(make_open_error(OpenErrorKind::migrations, report.error().message));
  write_migration_timing_log(*report);
  return OpenedStore{std::move(*conn), std::move(*report)};
}

}  // namespace orvim::persist::store::sqlite
