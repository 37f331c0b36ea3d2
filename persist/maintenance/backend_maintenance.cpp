// The maintenance service of a back-end tag (see backend_maintenance.hpp).
#include "persist/maintenance/backend_maintenance.hpp"

#include "persist/store/postgres/maintenance.hpp"
#include "persist/store/sqlite/maintenance.hpp"

namespace orvim::persist::maintenance {

// Each case tests its own pointer first, so no service is built over a null back end. A null
// pointer and a kind outside the two cases both leave the switch and meet the one failure at the
// end.
MaintResult<std::unique_ptr<MaintenanceService>> make_maintenance_service(const engine::BackendDispatch& backend) {
  switch (backend.kind) {
    case engine::BackendKind::Sqlite:
      if (!backend.sqlite) break;
      return std::unique_ptr<MaintenanceService>(
          std::make_unique<store::sqlite::SqliteMaintenance>(backend.sqlite->connection()));
    case engine::BackendKind::Postgres:
      if (!backend.postgres) break;
      return std::unique_ptr<MaintenanceService>(
          std::make_unique<store::postgres::PostgresMaintenance>(backend.postgres));
  }
  return unexpected(MaintenanceError::backend("maintenance", "no back end"));
}

}  // namespace orvim::persist::maintenance
