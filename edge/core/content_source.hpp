// The content an edge serves to its peers, read from the persistence
// engine's blob store.
//
// What is served: only what this edge announced it holds (a live holding
// attested by `holder_key_id`), for content and blob-chunk requests alike;
// inline bytes as bytes, an external blob as its URI (content requests; a
// chunk must come as bytes). Everything else is the miss "NotHeld": content
// stored without an announcement stays private, since its digest alone would
// otherwise let any member confirm a guess of it.
// A store failure is answered with the miss "Backend" (the detail is logged,
// not sent).
#pragma once

#include <memory>
#include <string>

#include "edge/core/content.hpp"
#include "persist/blob/store.hpp"
#include "persist/engine/backend.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::edge {

// Over either back end's blob store (persist/blob/dispatch.hpp opens it).
ContentSource make_blob_store_content_source(std::shared_ptr<persist::blob::BlobStore> store,
                                             std::string holder_key_id);
// Over the SQLite blob store on `backend`'s connection.
ContentSource make_blob_store_content_source(std::shared_ptr<persist::engine::SqliteBackend> backend,
                                             std::shared_ptr<persist::federation::FederationDirectory> directory,
                                             std::string holder_key_id);

}  // namespace orvim::edge
