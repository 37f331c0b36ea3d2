// open_blob_store (dispatch.hpp).
#include "persist/blob/dispatch.hpp"

#include "persist/store/postgres/blob.hpp"
#include "persist/store/sqlite/blob.hpp"

namespace orvim::persist::blob {

std::unique_ptr<BlobStore> open_blob_store(const engine::BackendDispatch& backend,
                                           std::shared_ptr<federation::FederationDirectory> dir,
                                           std::shared_ptr<PerceptualHashMatcher> matcher) {
  std::unique_ptr<BlobStore> out;
  if (backend.kind == engine::BackendKind::Postgres && backend.postgres) {
    out = std::make_unique<store::postgres::PostgresBlobStore>(backend.postgres, std::move(dir));
    out->set_admission_gate(backend.postgres->current_admission_gate());
  } else if (backend.kind == engine::BackendKind::Sqlite && backend.sqlite) {
    out = std::make_unique<store::sqlite::SqliteBlobStore>(backend.sqlite->connection(), std::move(dir));
  } else {
    return nullptr;
  }
  out->set_matcher(std::move(matcher));
  return out;
}

}  // namespace orvim::persist::blob
