// The maintenance service over whichever back end an engine opened.
#pragma once

#include <memory>

#include "persist/engine/backend.hpp"
#include "persist/maintenance/maintenance.hpp"

namespace orvim::persist::maintenance {

// make_maintenance_service: the SQLite service over the back end's
// connection (tag 1) or the Postgres service over its pool (tag 0); it holds
// counted references to the back end. Failure (Backend): "maintenance: no
// back end" when the tag's back end is missing.
MaintResult<std::unique_ptr<MaintenanceService>> make_maintenance_service(const engine::BackendDispatch& backend);

}  // namespace orvim::persist::maintenance
