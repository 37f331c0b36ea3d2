// The maintenance service on SQLite: retention policies in
// `retention_policies`, retention passes, archive of expired rows, vacuum.
//
// Locking: each operation holds the store's connection lock for its whole
// run (a retention pass from its first size measure to its last report;
// the policy read before it takes the lock on its own). Nothing here opens
// a transaction: each DELETE commits on its own.
//
// A retention pass skips a stored policy whose names break the identifier
// rule (a row written around set_retention); it gets no report and the pass
// goes on.
//
// The database size is "PRAGMA page_count" times "PRAGMA page_size" (free
// pages included, so it falls only after a vacuum).
#pragma once

#include <functional>
#include <memory>

#include "persist/maintenance/maintenance.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/statement.hpp"

namespace orvim::persist::store::sqlite {

// sqlite_row_to_retention_policy: the five policy columns by name; negative
// integers read as 0. Failure: the column reader's text.
Result<maintenance::RetentionPolicy, std::string> sqlite_row_to_retention_policy(const Statement& s);

class SqliteMaintenance final : public maintenance::MaintenanceService {
 public:
  using Clock = std::function<UtcTime()>;
  explicit SqliteMaintenance(std::shared_ptr<GuardedConnection> conn, Clock clock = utc_now)
      : conn_(std::move(conn)), clock_(std::move(clock)) {}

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
  std::shared_ptr<GuardedConnection> conn_;
  Clock clock_;
};

}  // namespace orvim::persist::store::sqlite
