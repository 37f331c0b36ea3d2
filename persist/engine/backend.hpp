// The opened store back end and the tagged, counted reference through which
// every non-directory operation reaches it.
//
// `SqliteBackend` owns the store's one SQLite connection behind its mutex
// (an operation locks it for its whole run, without time limit), the largest
// inline blob body the store accepts, and the result cache with its time to
// live and bucket width. It is shared by counted reference; the last holder
// closes the connection.
//
// `BackendDispatch` is the tag (Postgres 0, SQLite 1) and the reference to
// the back end the tag names (the other one is null); copying it takes
// another reference. The Postgres back end (persist/store/postgres) owns the
// session pool and the services the directory bodies read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "persist/cache/result_cache.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::postgres {
class PostgresBackend;
}

namespace orvim::persist::engine {

inline constexpr std::size_t kInlineCapBytes = 1048576;

class SqliteBackend {
 public:
  explicit SqliteBackend(store::sqlite::Connection conn, bool in_memory)
      : conn_(std::make_shared<store::sqlite::GuardedConnection>(std::move(conn))), in_memory_(in_memory) {}
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  // lock: exclusive use of the connection until the returned object goes.
  store::sqlite::LockedConnection lock() { return conn_->lock(); }
  // connection: the guarded connection itself, shared with the stores built
  // over it (the federation directory takes one reference).
  const std::shared_ptr<store::sqlite::GuardedConnection>& connection() const { return conn_; }

  std::size_t inline_cap() const { return kInlineCapBytes; }
  bool in_memory() const { return in_memory_; }

  cache::ResultCache& result_cache() { return cache_; }
  std::chrono::seconds cache_ttl() const { return cache::kResultCacheTtl; }
  std::chrono::seconds cache_bucket_width() const { return cache::kRepositoryStatsBucketWidth; }

 private:
  std::shared_ptr<store::sqlite::GuardedConnection> conn_;
  const bool in_memory_;
  cache::ResultCache cache_;
};

enum class BackendKind : std::uint8_t { Postgres = 0, Sqlite = 1 };

struct BackendDispatch {
  BackendKind kind = BackendKind::Sqlite;
  std::shared_ptr<SqliteBackend> sqlite;
  std::shared_ptr<store::postgres::PostgresBackend> postgres;
};

}  // namespace orvim::persist::engine
