// open_stream_store / open_fountain_store: the streams and fountain stores
// of the engine's back end, chosen by its tag (SQLite on the store's
// connection, Postgres on the pool). Null when the dispatch holds no back end.
#pragma once

#include <memory>

#include "persist/engine/backend.hpp"
#include "persist/stream/fountain_store.hpp"
#include "persist/stream/store.hpp"

namespace orvim::persist::stream {

std::unique_ptr<StreamStore> open_stream_store(const engine::BackendDispatch& backend,
                                               std::shared_ptr<federation::FederationDirectory> dir);
std::unique_ptr<FountainStore> open_fountain_store(const engine::BackendDispatch& backend,
                                                   std::shared_ptr<federation::FederationDirectory> dir);

}  // namespace orvim::persist::stream
