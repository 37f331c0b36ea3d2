// The blob-store content source (see content_source.hpp).
#include "edge/core/content_source.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "persist/store/sqlite/blob.hpp"

namespace orvim::edge {

namespace {

// Builds the function that answers content requests from a blob store. Each request first checks
// that the configured key is among the local holders, then loads the blob and maps its form to
// bytes, a pointer or a miss. The SQLite overload just wraps a store and delegates, so both share
// these rules.
constexpr std::string_view kTarget = "orvim_edge::edge";
constexpr std::string_view kNotHeld = "NotHeld";

// The peer sees just the word "Backend"; the error text stays in the local log.
ContentReply backend_miss(const persist::blob::BlobError& e) {
  log::emit(log::Level::Warn, kTarget, "content request not answered: blob store failed",
            {log::field("event", "edge.content.store_failed"), log::field("error", e.display())});
  return ContentReply::miss("Backend");
}

}  // namespace

ContentSource make_blob_store_content_source(std::shared_ptr<persist::engine::SqliteBackend> backend,
                                             std::shared_ptr<persist::federation::FederationDirectory> directory,
                                             std::string holder_key_id) {
  return make_blob_store_content_source(
      std::make_shared<persist::store::sqlite::SqliteBlobStore>(backend->connection(), std::move(directory)),
      std::move(holder_key_id));
}

ContentSource make_blob_store_content_source(std::shared_ptr<persist::blob::BlobStore> store,
                                             std::string holder_key_id) {
  // The closure shares ownership of the store and looks holders up anew on each call, so a changed
  // holding counts from the next request.
  return [store, holder = std::move(holder_key_id)](const ContentRequest& r) -> ContentReply {
    auto holders = store->list_local_holders(r.sha256);
    if (!holders) return backend_miss(holders.error());
    if (std::find(holders->begin(), holders->end(), holder) == holders->end()) {
      return ContentReply::miss(std::string(kNotHeld));
    }
    auto body = store->get_blob(r.sha256);
    if (!body) return backend_miss(body.error());
    // The outer test was a failed read; this one is a read that worked but found no body.
    if (!*body) return ContentReply::miss(std::string(kNotHeld));
    if (const Bytes* bytes = (*body)->as_inline()) return ContentReply::of_bytes(*bytes);
    // The digest sent beside the URI is the one requested, not a value taken from the stored
    // pointer.
    if (const auto* ext = (*body)->as_external()) return ContentReply::external(ext->uri, hex_encode(r.sha256));
    // A chunked blob is fetched chunk by chunk from its holders.
    return ContentReply::miss("Chunked");
  };
}

}  // namespace orvim::edge
