// The outbound queue of a back-end tag (see backend_queue.hpp).
#include "persist/queue/backend_queue.hpp"

#include "persist/store/postgres/queue.hpp"
#include "persist/store/sqlite/queue.hpp"

namespace orvim::persist::queue {

// Picks the queue class by the back end's tag and hands it the directory; a tag whose pointer is
// null leaves the switch and ends in the same refusal as an unknown tag.
OutboundResult<std::shared_ptr<OutboundQueue>> make_outbound_queue(
    const engine::BackendDispatch& backend, std::shared_ptr<federation::FederationDirectory> directory) {
  switch (backend.kind) {
    case engine::BackendKind::Sqlite:
      // Must come before connection() is called through this pointer.
      if (!backend.sqlite) break;
      return std::shared_ptr<OutboundQueue>(std::make_shared<store::sqlite::SqliteOutboundQueue>(
          backend.sqlite->connection(), std::move(directory)));
    case engine::BackendKind::Postgres:
      if (!backend.postgres) break;
      return std::shared_ptr<OutboundQueue>(
          std::make_shared<store::postgres::PostgresOutboundQueue>(backend.postgres, std::move(directory)));
  }
  return unexpected(OutboundError::backend("outbound queue: no back end"));
}

}  // namespace orvim::persist::queue
