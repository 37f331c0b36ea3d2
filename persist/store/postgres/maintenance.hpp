// The maintenance service on Postgres: retention policies in
// `rododazaz.retention_policies`, retention passes, archive of expired rows,
// VACUUM ANALYZE.
//
// Same contract as the SQLite service (persist/store/sqlite/maintenance.hpp),
// with these differences of the back end:
//   - Each operation checks one session out of the pool, once, without retry;
//     failure (Backend): "retention pool: {}" (policies and passes),
//     "archive pool: {}", "vacuum pool: {}". A pass uses its one session for
//     every statement.
//   - Policies name their table as Postgres does ("rododazaz.trace_events");
//     the pass deletes from that table as named.
//   - The database size is pg_database_size(current_database()).
//   - A stored policy whose names the identifier rule refuses ends the pass
//     with InvalidArgument.
//   - Policies are listed in the database's text collation order.
//   - `updated_at` is the server's now().
#pragma once

#include <functional>
#include <memory>

#include "persist/maintenance/maintenance.hpp"
#include "persist/store/postgres/backend.hpp"

namespace orvim::persist::store::postgres {

class PostgresMaintenance final : public maintenance::MaintenanceService {
 public:
  using Clock = std::function<UtcTime()>;
  explicit PostgresMaintenance(std::shared_ptr<PostgresBackend> backend, Clock clock = utc_now)
      : backend_(std::move(backend)), clock_(std::move(clock)) {}

  maintenance::MaintResult<void> set_retention(std::string_view table_name,
                                               const maintenance::RetentionPolicy& policy) override;
  maintenance::MaintResult<std::optional<maintenance::RetentionPolicy>> get_retention(
      std::string_view table_name) override;
  maintenance::MaintResult<std::vector<maintenance::RetentionPolicyRow>> list_retention() override;
  maintenance::MaintResult<std::vector<maintenance::RetentionReport>> run_retention(UtcTime now) override;
  maintenance::MaintResult<maintenance::ArchiveReport> archive_expired(const maintenance::ArchiveWindow& window) override;
  maintenance::MaintResult<maintenance::VacuumReport> vacuum() override;
  maintenance::MaintResult<maintenance::MaintenanceReport> maintain() override;
  maintenance::MaintResult<maintenance::PruneReport> prune_audit_chain(std::string_view tenant, UtcTime before) override;

 private:
  std::shared_ptr<PostgresBackend> backend_;
  Clock clock_;
};

}  // namespace orvim::persist::store::postgres
