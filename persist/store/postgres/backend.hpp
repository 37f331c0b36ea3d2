// The Postgres back end of the store: the bounded session pool every
// operation checks out from, and the three services the engine installs and
// the directory bodies copy out for each use (the envelope-schema resolver,
// the accord-holder evidence policy and the optional admission gate). A slot
// is locked only while its handle is copied, never across a database wait;
// a copy stays valid after the engine replaces the slot's content.
//
// `open_postgres_store` opens it from a DSN (libpq URI `postgres://` or
// `postgresql://`, or a keyword/value string): the DSN is read first, then
// one dedicated session runs
// the migrations under the advisory lock (migrations.hpp) and is closed, then
// the pool is created and one session is checked out to prove the DSN
// serves ordinary sessions too. Failure texts never contain the DSN's
// password.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.hpp"
#include "persist/cache/result_cache.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/postgres/migrations.hpp"
#include "persist/store/postgres/pool.hpp"
#include "persist/store/sqlite/migrations.hpp"

namespace orvim::persist::store::postgres {

class PostgresBackend {
 public:
  explicit PostgresBackend(std::shared_ptr<PgPool> pool);
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  PgPool& pool() const { return *pool_; }
  const std::shared_ptr<PgPool>& shared_pool() const { return pool_; }

  // current_schema_resolver: a new handle on the installed resolver (always
  // one; the built-in one knows no schema).
  std::shared_ptr<federation::SchemaResolver> current_schema_resolver() const;
  // current_admission_gate: a copy of the installed gate, or none.
  std::optional<federation::AdmissionGate> current_admission_gate() const;
  federation::HardwareAttestationPolicy evidence_policy() const;
  // The result cache of the lens reads on this store (repository statistics).
  cache::ResultCache& result_cache() { return result_cache_; }

  // The largest event id that this store's factor-rollup refresh has seen
  // folded, none before its first refresh (store/postgres/analytics_scoring).
  std::optional<std::int64_t> rollup_folded_id() const {
    const std::int64_t v = rollup_folded_id_.load();
    return v < 0 ? std::nullopt : std::optional<std::int64_t>(v);
  }
  void set_rollup_folded_id(std::int64_t id) { rollup_folded_id_.store(id); }

  void set_schema_resolver(std::shared_ptr<federation::SchemaResolver> resolver);
  void set_admission_gate(std::optional<federation::AdmissionGate> gate);
  void set_evidence_policy(federation::HardwareAttestationPolicy policy);

 private:
  std::shared_ptr<PgPool> pool_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<federation::SchemaResolver> resolver_;  // guarded by mu_
  std::optional<federation::AdmissionGate> gate_;         // guarded by mu_
  federation::HardwareAttestationPolicy policy_;          // guarded by mu_
  cache::ResultCache result_cache_;
  std::atomic<std::int64_t> rollup_folded_id_{-1};
};

struct OpenedPostgresStore {
  std::shared_ptr<PostgresBackend> backend;
  sqlite::MigrationRunReport migrations;
};

// Failures of the open, each naming its step: "dsn parse: {}" and
// "dedicated connect: {}" (kind `store_backend`), the migration failure
// "migration: {}" (kind `store_migration`, with its SQLSTATE when the server
// gave one) and "pool create: {}".
struct PostgresOpenError {
  std::string kind;  // the kind code
  std::string message;
  std::optional<std::string> sqlstate;
};

Result<OpenedPostgresStore, PostgresOpenError> open_postgres_store(const std::string& dsn, PoolOptions options = {});

}  // namespace orvim::persist::store::postgres
