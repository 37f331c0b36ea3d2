// The node's content key-encapsulation identity and the content master key
// that seals its private halves, kept in the SQLite store.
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

// load_or_create_content_master: the software master key (step 2 above).
// The caller holds the connection lock.
Result<SecretBytes, BlobError> load_or_create_content_master(store::sqlite::Connection& conn);

// load_or_create_content_kem: the public halves (steps 1 to 3 above).
Result<engine::ContentKemPublicKeys, BlobError> load_or_create_content_kem(store::sqlite::GuardedConnection& conn);

// sqlite_content_kem_source: the loader as the engine's seam; its failure
// text is the back-end detail (the part after "backend: ").
engine::ContentKemSource sqlite_content_kem_source();

}  // namespace orvim::persist::blob
