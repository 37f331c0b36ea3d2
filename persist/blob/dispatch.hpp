// open_blob_store: the blob store of the engine's back end, chosen by its
// tag (SQLite store on the store's connection, Postgres store on the pool),
// with the engine's perceptual-hash matcher (may be null) and the installed
// admission gate (the Postgres back end's, or the SQLite directory's). Null
// when the dispatch holds no back end.
#pragma once

#include <memory>

#include "persist/blob/store.hpp"
#include "persist/engine/backend.hpp"

namespace orvim::persist::blob {

std::unique_ptr<BlobStore> open_blob_store(const engine::BackendDispatch& backend,
                                           std::shared_ptr<federation::FederationDirectory> dir,
                                           std::shared_ptr<PerceptualHashMatcher> matcher = nullptr);

}  // namespace orvim::persist::blob
