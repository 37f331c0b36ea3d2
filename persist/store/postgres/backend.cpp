/*
 * Holds one Postgres store's session pool and its three replaceable services, and builds such a
 * store from a DSN. Readers copy a service out under the shared lock while the setters swap it
 * under the exclusive one, so a caller works on its own copy with no lock held. Opening stops at
 * the first step that fails, and the backend is constructed last, so a failed open hands out none.
 */
#include "persist/store/postgres/backend.hpp"

#include <mutex>

namespace orvim::persist::store::postgres {

PostgresBackend::PostgresBackend(std::shared_ptr<PgPool> pool)
    : pool_(std::move(pool)),
      resolver_(std::make_shared<federation::NoSchemaResolver>()),
      policy_(federation::HardwareAttestationPolicy::default_policy()) {}

std::shared_ptr<federation::SchemaResolver> PostgresBackend::current_schema_resolver() const {
  std::shared_lock l(mu_);
  return resolver_;
}

std::optional<federation::AdmissionGate> PostgresBackend::current_admission_gate() const {
  std::shared_lock l(mu_);
  return gate_;
}

federation::HardwareAttestationPolicy PostgresBackend::evidence_policy() const {
  std::shared_lock l(mu_);
  return policy_;
}

void PostgresBackend::set_schema_resolver(std::shared_ptr<federation::SchemaResolver> resolver) {
  // A null resolver installs the built-in one instead, as the constructor does, so
  // current_schema_resolver never returns null.
  if (!resolver) resolver = std::make_shared<federation::NoSchemaResolver>();
  std::unique_lock l(mu_);
  resolver_ = std::move(resolver);
}

void PostgresBackend::set_admission_gate(std::optional<federation::AdmissionGate> gate) {
  std::unique_lock l(mu_);
  gate_ = std::move(gate);
}

void PostgresBackend::set_evidence_policy(federation::HardwareAttestationPolicy policy) {
  std::unique_lock l(mu_);
  policy_ = std::move(policy);
}

Result<OpenedPostgresStore, PostgresOpenError> open_postgres_store(const std::string& dsn, PoolOptions options) {
  // Runs before the first connect, so a malformed DSN is reported as a parse failure, with no
  // SQLSTATE because no server was asked.
  if (auto parsed = check_conninfo(dsn); !parsed) {
    return unexpected(PostgresOpenError{"store_backend", "dsn parse: " + parsed.error(), std::nullopt});
  }
  sqlite::MigrationRunReport report;
  {
    // The migration session is its own, closed when the run ends, so the
    // advisory lock never outlives the run in a pooled session.
    auto session = PgConnection::connect(dsn);
    if (!session) {
      return unexpected(PostgresOpenError{"store_backend", "dedicated connect: " + session.error().message,
                                          session.error().sqlstate});
    }
    auto ran = run_postgres_migrations(*session, postgres_migration_list());
    if (!ran) return unexpected(PostgresOpenError{"store_migration", ran.error().message(), ran.error().sqlstate});
    report = std::move(*ran);
  }
  auto pool = PgPool::create(dsn, options);
  {
    // The trial session's handle ends with this block, before the pool is moved into the backend
    // below.
    auto first = pool->get();
    if (!first) return unexpected(PostgresOpenError{"store_backend", "pool create: " + first.error(), std::nullopt});
  }
  return OpenedPostgresStore{std::make_shared<PostgresBackend>(std::move(pool)), std::move(report)};
}

}  // namespace orvim::persist::store::postgres
