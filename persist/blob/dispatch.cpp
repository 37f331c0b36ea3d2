// open_blob_store (dispatch.hpp).
#include "persist/blob/dispatch.hpp"

#include "persist/store/postgres/blob.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"

namespace orvim::persist::blob {

// The tag and its matching pointer must both be set for a store to be built; a tag whose pointer
// is null gives a null result. The gate and the matcher are attached before the store is handed
// out.
std::unique_ptr<BlobStore> open_blob_store(const engine::BackendDispatch& backend,
                                           std::shared_ptr<federation::FederationDirectory> dir,
                                           std::shared_ptr<PerceptualHashMatcher> matcher) {
  std::unique_ptr<BlobStore> out;
  if (backend.kind == engine::BackendKind::Postgres && backend.postgres) {
    out = std::make_unique<store::postgres::PostgresBlobStore>(backend.postgres, std::move(dir));
    out->set_admission_gate(backend.postgres->current_admission_gate());
  } else if (backend.kind == engine::BackendKind::Sqlite && backend.sqlite) {
    // On SQLite the installed gate lives with the engine's directory.
    std::optional<federation::AdmissionGate> gate;
    // The gate must be read before `dir` is moved into the store below, because afterwards `dir`
    // is null and the cast would find nothing. A null directory or one of another type leaves the
    // gate empty.
    if (auto* sqlite_dir = dynamic_cast<store::sqlite::directory::SqliteDirectory*>(dir.get())) {
      gate = sqlite_dir->current_admission_gate();
    }
    out = std::make_unique<store::sqlite::SqliteBlobStore>(backend.sqlite->connection(), std::move(dir));
    out->set_admission_gate(std::move(gate));
  } else {
    return nullptr;
  }
  out->set_matcher(std::move(matcher));
  return out;
}

}  // namespace orvim::persist::blob
