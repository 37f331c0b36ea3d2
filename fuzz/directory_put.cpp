// Records from outside through the SQLite directory's writers: arbitrary
// JSON is read as a signed key record, a signed revocation and an attestation
// and handed to put_public_key, put_revocation and put_attestation on one
// in-memory store. Checked properties:
//   1. nothing crashes or trips the sanitizers, whatever the record holds;
//   2. a key that was stored reads back with the row hash of what was read;
//   3. a refusal is a directory error with a kind code, never an empty one.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

using namespace orvim::persist;

namespace {

store::sqlite::directory::SqliteDirectory& directory() {
  static std::shared_ptr<store::sqlite::directory::SqliteDirectory> dir = [] {
    auto opened = store::sqlite::open_sqlite_store(":memory:", true);
    if (!opened) std::abort();
    auto guarded = std::make_shared<store::sqlite::GuardedConnection>(std::move(opened->connection));
    return store::sqlite::directory::SqliteDirectory::create(std::move(guarded));
  }();
  return *dir;
}

template <class R>
void check_refusal(const R& r) {
  if (!r && r.error().code().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto& dir = directory();
  if (auto key = federation::SignedKeyRecord::deserialize_json_edge(text)) {
    auto r = dir.put_public_key(*key);
    check_refusal(r);
    if (r) {
      auto back = dir.lookup_public_key(key->record.key_id);
      if (!back || !*back || (*back)->persist_row_hash != (*back)->compute_persist_row_hash()) std::abort();
    }
  }
  if (auto rev = federation::SignedRevocation::deserialize_json_edge(text)) check_refusal(dir.put_revocation(*rev));
  if (auto att = federation::SignedAttestation::deserialize_json_edge(text)) {
    check_refusal(dir.put_attestation(att->attestation));
  }
  if (auto att = federation::Attestation::deserialize_json_edge(text)) check_refusal(dir.put_attestation(*att));
  return 0;
}
