// The node's content key-encapsulation identity and the content master key
// that seals its private halves, kept in the store (SQLite here; Postgres in
// persist/store/postgres/blob_content_kem.hpp, through the same steps).
//
// Tables (one row each, id = 0):
//   federation_content_master        key_kind "software": master_key_b64 =
//                                    base64 of 32 random bytes; "hardware":
//                                    NULL, the key lives in platform storage
//   federation_content_kem_identity  public halves in base64 (X25519 32
//                                    bytes, ML-KEM-768 1184 bytes); private
//                                    halves sealed (X25519 secret 32 bytes,
//                                    ML-KEM-768 seeds d ‖ z 64 bytes)
//
// Sealed form: base64(nonce (12 random bytes) ‖ AES-256-GCM ciphertext ‖
// tag) under the master key, no associated data. A private half is never
// stored or returned in the clear.
//
// load_or_create_content_kem, under the connection lock:
//   1. read the identity row; present -> its public halves;
//   2. otherwise read the master key, creating a software one first when no
//      row exists (INSERT ... ON CONFLICT (id) DO NOTHING, then read back,
//      so racing first uses, in this process or another, agree on one key);
//   3. generate both key pairs, seal the private halves, INSERT ... ON
//      CONFLICT (id) DO NOTHING, then read the row back: the first stored
//      identity wins and every caller returns it (generating again would
//      orphan what peers wrapped to the old keys).
// A "hardware" master row cannot seal here: creating the identity under it
// fails; an identity already stored under it is still read.
//
// Failures are back-end errors whose detail names the step:
//   "content_kem_identity read: {}", "content_kem_identity insert: {}",
//   "content_master read: {}", "content_master insert: {}",
//   "content_master: ..." (unusable row), "content_kem_identity keygen: {}",
//   "content_kem_identity seal: {}", "content_kem_identity: ..." (bad row).
// No text ever carries key material.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "persist/blob/error.hpp"
#include "persist/engine/identity_aggregate.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::blob {

inline constexpr std::string_view kContentMasterDescriptor =
    "software: 32 random bytes from the OS source, created by orvim-persist on first use";

// seal_with_master: the sealed form of `plaintext` under the 32-byte `master`.
Result<std::string, BlobError> seal_with_master(const SecretBytes& master, ByteSpan plaintext);
// open_with_master: the plaintext of a sealed text; fails (back end,
// "content master open: ...") on bad base64, short input or a tag mismatch.
Result<SecretBytes, BlobError> open_with_master(const SecretBytes& master, std::string_view sealed_b64);

// The two rows as a back end stores them; the steps above run over these.
class ContentKemRows {
 public:
  struct Master {
    std::string key_kind;
    std::optional<std::string> master_key_b64;
  };
  struct Kem {
    std::string x25519_b64, mlkem_b64;
  };
  virtual ~ContentKemRows() = default;
  virtual Result<std::optional<Master>, BlobError> read_master() = 0;
  // insert_master: INSERT ... ON CONFLICT (id) DO NOTHING of a software row.
  virtual Result<void, BlobError> insert_master(std::string_view master_key_b64) = 0;
  virtual Result<std::optional<Kem>, BlobError> read_kem() = 0;
  // insert_kem: INSERT ... ON CONFLICT (id) DO NOTHING of a software row.
  virtual Result<void, BlobError> insert_kem(const std::string& x25519_pub_b64, const std::string& mlkem_pub_b64,
                                             const std::string& x25519_sealed_b64,
                                             const std::string& mlkem_sealed_b64) = 0;
};

// load_or_create_content_master: the software master key (step 2 above).
Result<SecretBytes, BlobError> load_or_create_content_master(ContentKemRows& rows);
// The SQLite form; the caller holds the connection lock.
Result<SecretBytes, BlobError> load_or_create_content_master(store::sqlite::Connection& conn);

// load_or_create_content_kem: the public halves (steps 1 to 3 above).
Result<engine::ContentKemPublicKeys, BlobError> load_or_create_content_kem(ContentKemRows& rows);
// The SQLite form, under the connection lock.
Result<engine::ContentKemPublicKeys, BlobError> load_or_create_content_kem(store::sqlite::GuardedConnection& conn);

// sqlite_content_kem_source: the loader as the engine's seam; its failure
// text is the back-end detail (the part after "backend: ").
engine::ContentKemSource sqlite_content_kem_source();
// content_kem_source: the same seam for either back end, by its tag.
engine::ContentKemSource content_kem_source();

}  // namespace orvim::persist::blob
