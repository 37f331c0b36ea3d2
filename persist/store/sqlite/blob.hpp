// The SQLite blob store: content-addressed rows of `federation_blobs`, the
// holds_bytes attestations that announce them, holder queries, per-actor
// eviction and chunked uploads. Scope symbols live in blob_scope.hpp.
//
// Rows and kinds:
//   | body     | storage_kind  | bytes_inline    | external_ref | size_bytes        |
//   |----------|---------------|-----------------|--------------|-------------------|
//   | Inline   | "inline"      | the content     | NULL         | content length    |
//   | External | "external_url"| NULL            | the https URI| the ref's size    |
//   | chunked  | "chunk_dag"   | manifest JSON   | NULL         | manifest total    |
// An address is write-once: every insert ends in ON CONFLICT DO NOTHING.
//
// Invariants the store keeps beyond the table's CHECKs:
//  (1) a holds_bytes attestation is admitted only when it is signed by its own
//      holder (scrub_key_id = attesting_key_id), its content hash is the
//      SHA-256 of the canonical envelope, and the signature verifies against
//      the holder's key in the directory (hybrid rules: a key with an ML-DSA-65
//      half on record needs both signatures);
//  (2) external references are https only (check_external_uri);
//  (3) bytes read back are checked against their address: an inline blob
//      whose content does not hash to its sha256 is an integrity error
//      (blob_hash_mismatch), never returned;
//  (4) a range read returns exactly the clamped range or fails;
//  (5) evict_actor deletes a blob only when no other holder's live holding
//      of it remains here.
//
// Every operation takes the connection lock for its own statements and
// never holds it across a directory call (the directory shares the
// connection).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/blob/body.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/blob/error.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

using Digest = std::array<std::uint8_t, 32>;
template <class T>
using BlobResult = Result<T, blob::BlobError>;

// The holder attestation a caller hands to put_blob (already signed).
struct PutBlobAttestation {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;        // standard base64
  std::optional<std::string> scrub_signature_pqc;  // standard base64
  std::string scrub_key_id;
  UtcTime scrub_timestamp;
};

// What put_blob_signing signs with: the signer's federation key id and its
// signature over a message (Ed25519, plus ML-DSA-65 when it is hybrid).
struct HoldingSigner {
  struct Signature {
    Bytes classical;
    std::optional<Bytes> pqc;
  };
  std::string key_id;
  std::function<Result<Signature, std::string>(ByteSpan)> sign;
};

// A range read's result: the bytes, or the reference and clamped range.
struct ExternalRange {
  std::string uri;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_inclusive = 0;
  std::optional<std::string> media_type;
};
using BlobRange = std::variant<Bytes, ExternalRange>;

struct EvictActorReport {
  std::uint64_t blobs_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  // Holdings whose blob stayed because another holder still holds it.
  std::uint64_t blobs_kept = 0;
  // {"blobs_evicted":..,"withdraws_emitted":..,"withdraws_failed":..}
  std::string to_json() const;
};

// holds_bytes_envelope_bytes: the RFC 8785 bytes a holder signs,
// {"evidence_refs":["<64 hex>"],"kind":"holds_bytes"} (107 bytes).
std::string holds_bytes_envelope_bytes(const Digest& sha256);

class SqliteBlobStore {
 public:
  SqliteBlobStore(std::shared_ptr<GuardedConnection> conn, std::shared_ptr<federation::FederationDirectory> dir,
                  std::uint64_t inline_cap = blob::kInlineCapBytes)
      : conn_(std::move(conn)), dir_(std::move(dir)), inline_cap_(inline_cap) {}

  // set_admission_gate: the trust gate put_blob consults (none by default).
  // Installing one affects only later puts.
  void set_admission_gate(std::optional<federation::AdmissionGate> gate) { gate_ = std::move(gate); }

  // put_blob: checks (empty key, trust gate, ChunkDag, cap, hash, https, i64
  // size, the signature of invariant 1) then blob row + attestation in one
  // transaction. The gate: a threshold of 0 or less admits without asking;
  // otherwise the scorer's answer must be at least the threshold (a key it
  // does not know scores 0; a scorer failure is blob_backend
  // "trust_scoring: {}"; a lower or NaN score blob_trust_below_threshold).
  BlobResult<void> put_blob(const Digest& sha256, const blob::BlobBody& body,
                            const std::optional<std::string>& media_type, const PutBlobAttestation& att);
  // store_blob_local: the blob row alone; no attestation, not discoverable.
  BlobResult<void> store_blob_local(const Digest& sha256, const blob::BlobBody& body,
                                    const std::optional<std::string>& media_type);
  // put_blob_signing: builds, signs and stores the holding through put_blob.
  // The signer must be the holder: a signer whose key id differs from
  // `attesting_key_id` is refused ("attesting_key_id {} is not the signer's
  // key id {}"), so no holding is ever signed in another key's name.
  BlobResult<void> put_blob_signing(const Digest& sha256, const blob::BlobBody& body,
                                    const std::optional<std::string>& media_type, const std::string& attesting_key_id,
                                    UtcTime now, const std::string& attestation_id, const HoldingSigner& signer);

  // get_blob / has_blob count the access; delete_blob removes the row only.
  BlobResult<std::optional<blob::BlobBody>> get_blob(const Digest& sha256);
  BlobResult<bool> has_blob(const Digest& sha256);
  BlobResult<bool> delete_blob(const Digest& sha256);
  // get_blob_range: see invariant 4 and the file comment of blob.cpp.
  BlobResult<std::optional<BlobRange>> get_blob_range(const Digest& sha256, std::uint64_t start,
                                                      std::uint64_t end_inclusive);
  // read_whole: the content of a blob, following a chunk manifest (every
  // chunk inline, present, of its size and hash). Absent: nullopt.
  BlobResult<std::optional<Bytes>> read_whole(const Digest& sha256);

  // Holder queries (see holdings.hpp for the withdrawal rule).
  BlobResult<std::vector<std::string>> list_holders(const Digest& sha256, UtcTime now);
  BlobResult<std::vector<std::string>> list_local_holders(const Digest& sha256);
  BlobResult<std::vector<Digest>> list_held_by(const std::string& attesting_key_id, UtcTime now);

  // evict_actor: withdraw each of the actor's holdings (signed by `signer`)
  // and delete the blob unless another holder still holds it (invariant 5).
  BlobResult<EvictActorReport> evict_actor(const std::string& attesting_key_id, UtcTime now,
                                           const engine::LocalSigner& signer);

  // put_blob_chunks: a whole chunked upload (build_chunk_dag_manifest) in one
  // transaction; the manifest row's address.
  BlobResult<Digest> put_blob_chunks(const blob::ChunkManifest& manifest, const std::vector<blob::ChunkBody>& bodies);

 private:
  BlobResult<void> verify_holding(const Digest& sha256, const PutBlobAttestation& att);

  std::shared_ptr<GuardedConnection> conn_;
  std::shared_ptr<federation::FederationDirectory> dir_;
  std::uint64_t inline_cap_;
  std::optional<federation::AdmissionGate> gate_;
};

}  // namespace orvim::persist::store::sqlite
