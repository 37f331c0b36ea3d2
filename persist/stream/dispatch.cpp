// open_stream_store / open_fountain_store (dispatch.hpp).
#include "persist/stream/dispatch.hpp"

#include "persist/store/postgres/fountain.hpp"
#include "persist/store/postgres/stream.hpp"
#include "persist/store/sqlite/fountain.hpp"
#include "persist/store/sqlite/stream.hpp"

namespace orvim::persist::stream {

// Returns null unless the backend's kind and the handle for that kind are both set, so callers
// must check the result before use. The directory reference is moved into the one store that gets
// built.
std::unique_ptr<StreamStore> open_stream_store(const engine::BackendDispatch& backend,
                                               std::shared_ptr<federation::FederationDirectory> dir) {
  if (backend.kind == engine::BackendKind::Postgres && backend.postgres)
    return std::make_unique<store::postgres::PostgresStreamStore>(backend.postgres, std::move(dir));
  if (backend.kind == engine::BackendKind::Sqlite && backend.sqlite)
    return std::make_unique<store::sqlite::SqliteStreamStore>(backend.sqlite->connection(), std::move(dir));
  // There is no fallback between databases: kind Postgres with an empty postgres handle ends here
  // even if sqlite is set.
  return nullptr;
}

// Keep these conditions the same as in open_stream_store, so that one backend value gives both
// stores over the same database.
std::unique_ptr<FountainStore> open_fountain_store(const engine::BackendDispatch& backend,
                                                   std::shared_ptr<federation::FederationDirectory> dir) {
  if (backend.kind == engine::BackendKind::Postgres && backend.postgres)
    return std::make_unique<store::postgres::PostgresFountainStore>(backend.postgres, std::move(dir));
  if (backend.kind == engine::BackendKind::Sqlite && backend.sqlite)
    return std::make_unique<store::sqlite::SqliteFountainStore>(backend.sqlite->connection(), std::move(dir));
  return nullptr;
}

}  // namespace orvim::persist::stream
