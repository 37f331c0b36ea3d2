// The blob store's one contract, realised by the SQLite store
// (persist/store/sqlite/blob.hpp) and the Postgres store
// (persist/store/postgres/blob.hpp); callers pick the realisation by the
// engine's back-end tag (`open_blob_store`, blob_dispatch.hpp).
//
// A realisation supplies the row operations (puts, reads, holder queries,
// deletes, scope symbols). What does not depend on the database lives here
// once: the put checks, the trust gate and the holding's signature check
// (`admit_holding`), the record of a holds_bytes attestation, the signed put
// with its perceptual-hash matcher step, the chunk walk of range reads,
// whole reads and per-actor eviction.
//
// Invariants every realisation keeps:
//  (1) a holds_bytes attestation is admitted only when it is signed by its own
//      holder (scrub_key_id = attesting_key_id), its content hash is the
//      SHA-256 of the canonical envelope, and the signature verifies against
//      the holder's key in the directory (a key with an ML-DSA-65 half on
//      record needs both signatures);
//  (2) an external reference is stored as given, with the kind "s3" for an
//      "s3://" URI and "external_url" for any other; the store never
//      fetches one;
//  (3) bytes read back are checked against their address: an inline blob
//      whose content does not hash to its sha256 is blob_hash_mismatch,
//      never returned;
//  (4) a range read returns exactly the clamped range or fails;
//  (5) evict_actor deletes every blob the actor holds, whoever else holds
//      it, except a chunk that a stored manifest names;
//  (6) an address is write-once: every blob insert ends in ON CONFLICT DO
//      NOTHING.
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
#include "persist/blob/matcher.hpp"
#include "persist/blob/scope_blob.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::blob {

using Digest = std::array<std::uint8_t, 32>;
template <class T>
using BlobResult = Result<T, BlobError>;

// The holder attestation a caller hands to put_blob (already signed).
struct PutBlobAttestation {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;           // standard base64
  std::optional<std::string> scrub_signature_pqc;  // standard base64
  std::string scrub_key_id;
  UtcTime scrub_timestamp;
};

// What put_blob_signing signs with: the signer's federation key id (derived
// from its alias and public key, which the signer is asked for only after it
// has signed) and its signature over a message (Ed25519, plus ML-DSA-65 when
// it is hybrid). Failures carry the signer's own text.
struct HoldingSigner {
  struct Signature {
    Bytes classical;
    std::optional<Bytes> pqc;
  };
  using KeyIdFn = std::function<Result<std::string, std::string>()>;
  using SignFn = std::function<Result<Signature, std::string>(ByteSpan)>;
  KeyIdFn key_id;
  SignFn sign;

  // with_key_id: a signer whose key id is known up front.
  static HoldingSigner with_key_id(std::string id, SignFn sign) {
    return {[id = std::move(id)]() -> Result<std::string, std::string> { return id; }, std::move(sign)};
  }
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
  // Holdings whose blob stayed because a stored manifest names it as a chunk.
  std::uint64_t blobs_kept = 0;
  // {"blobs_evicted":..,"withdraws_emitted":..,"withdraws_failed":..}
  std::string to_json() const;
};

// holds_bytes_envelope_bytes: the RFC 8785 bytes a holder signs,
// {"evidence_refs":["<64 hex>"],"kind":"holds_bytes"} (107 bytes).
std::string holds_bytes_envelope_bytes(const Digest& sha256);

// The columns a single-blob body is written with.
struct RowBody {
  std::string_view kind;  // "inline", "s3", "external_url" or "chunk_dag" (static text)
  std::optional<ByteSpan> inline_bytes;
  std::optional<std::string> external_ref;
  std::int64_t size = 0;
};

// check_body: the put checks of a single-blob body, in order (ChunkDag
// refused, inline cap, inline hash, https reference, size within i64 —
// `size_column_type` names the column's type in that refusal: "INTEGER" on
// SQLite, "BIGINT" on Postgres).
BlobResult<RowBody> check_body(std::string_view op, const Digest& sha256, const BlobBody& body, std::uint64_t cap,
                               std::string_view size_column_type);

// The evidence digests of holds_bytes envelopes.
// first_evidence_digest: the first element of "evidence_refs" read as a
// 64-digit hex digest (either case), or nullopt.
std::optional<Digest> first_evidence_digest(const json::Value& envelope);
// names_blob: some element of "evidence_refs" is exactly `digest_hex`.
bool names_blob(const json::Value& envelope, std::string_view digest_hex);

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // set_admission_gate: the trust gate put_blob consults (none by default).
  // The gate: a threshold of 0 or less admits without asking; otherwise the
  // scorer's answer must be at least the threshold (a key it does not know
  // scores 0; a scorer failure is blob_backend "trust_scoring: {}"; a lower
  // or NaN score blob_trust_below_threshold). Affects only later puts.
  void set_admission_gate(std::optional<federation::AdmissionGate> gate) { gate_ = std::move(gate); }
  // set_matcher: the perceptual-hash matcher put_blob_signing consults for
  // inline bodies (none by default).
  void set_matcher(std::shared_ptr<PerceptualHashMatcher> matcher) { matcher_ = std::move(matcher); }

  // put_blob: admission (`admit_holding`) then blob row + attestation in one
  // transaction.
  virtual BlobResult<void> put_blob(const Digest& sha256, const BlobBody& body,
                                    const std::optional<std::string>& media_type, const PutBlobAttestation& att) = 0;
  // store_blob_local: the blob row alone; no attestation, not discoverable.
  virtual BlobResult<void> store_blob_local(const Digest& sha256, const BlobBody& body,
                                            const std::optional<std::string>& media_type) = 0;
  // get_blob / has_blob count the access; delete_blob removes the row only.
  virtual BlobResult<std::optional<BlobBody>> get_blob(const Digest& sha256) = 0;
  virtual BlobResult<bool> has_blob(const Digest& sha256) = 0;
  virtual BlobResult<bool> delete_blob(const Digest& sha256) = 0;
  // chunk_in_stored_manifest: whether a chunk_dag manifest stored here,
  // other than the blob itself, names `chunk` among its chunks (its
  // "sha":"{hex}" entry). Reads only.
  virtual BlobResult<bool> chunk_in_stored_manifest(const Digest& chunk) = 0;
  // get_blob_range: counts the access, then start at or past the size is
  // blob_range_not_satisfiable; the end is clamped to size - 1 (invariant 4).
  virtual BlobResult<std::optional<BlobRange>> get_blob_range(const Digest& sha256, std::uint64_t start,
                                                              std::uint64_t end_inclusive) = 0;

  // Holder queries (holdings.hpp for the withdrawal rule): every live holder
  // of a stored blob, else those asserted within 24 hours (list_holders);
  // every live holder, [] when not stored (list_local_holders); the digests a
  // key holds by a live holding asserted within 24 hours (list_held_by).
  virtual BlobResult<std::vector<std::string>> list_holders(const Digest& sha256, UtcTime now) = 0;
  virtual BlobResult<std::vector<std::string>> list_local_holders(const Digest& sha256) = 0;
  virtual BlobResult<std::vector<Digest>> list_held_by(const std::string& attesting_key_id, UtcTime now) = 0;

  // put_blob_chunks: a whole chunked upload (build_chunk_dag_manifest) in one
  // transaction; the manifest row's address.
  virtual BlobResult<Digest> put_blob_chunks(const ChunkManifest& manifest, const std::vector<ChunkBody>& bodies) = 0;

  // Scope symbols (scope_blob.hpp): the first write of a key wins; a read
  // refreshes the symbol's access stamp.
  virtual BlobResult<void> put_scope_blob(const std::array<std::uint8_t, 32>& record_id, std::uint16_t symbol_index,
                                          const std::array<std::uint8_t, kScopeNonceLen>& nonce, ByteSpan ciphertext,
                                          const std::array<std::uint8_t, kScopeTagLen>& tag, std::uint64_t epoch) = 0;
  virtual BlobResult<std::optional<ScopeBlob>> get_scope_blob(const std::array<std::uint8_t, 32>& record_id,
                                                              std::uint16_t symbol_index) = 0;

  // put_blob_signing: the matcher step for inline bodies, then builds and
  // signs the holding, asks the signer for its key id, and stores blob and
  // holding through put_blob. The signer must be the holder: a signer whose
  // key id differs from `attesting_key_id` is refused ("attesting_key_id {}
  // is not the signer's key id {}") before anything is stored, so no holding
  // is ever stored in another key's name.
  BlobResult<void> put_blob_signing(const Digest& sha256, const BlobBody& body,
                                    const std::optional<std::string>& media_type, const std::string& attesting_key_id,
                                    UtcTime now, const std::string& attestation_id, const HoldingSigner& signer);
  // read_whole: the content of a blob, following a chunk manifest (every
  // chunk inline, present, of its size and hash). Absent: nullopt.
  BlobResult<std::optional<Bytes>> read_whole(const Digest& sha256);
  // evict_actor: withdraw each of the actor's holdings (signed by `signer`)
  // and delete its blob (invariant 5).
  BlobResult<EvictActorReport> evict_actor(const std::string& attesting_key_id, UtcTime now,
                                           const engine::LocalSigner& signer);

 protected:
  BlobStore(std::shared_ptr<federation::FederationDirectory> dir, std::uint64_t inline_cap)
      : dir_(std::move(dir)), inline_cap_(inline_cap) {}

  // admit_holding: the checks put_blob runs before writing, in this order:
  // empty key, trust gate, ChunkDag refusal, inline cap and content hash,
  // `id_check` (the dialect's test of the attestation id, when given),
  // content hash decode, external size, then invariant 1. The row body.
  BlobResult<RowBody> admit_holding(const Digest& sha256, const BlobBody& body, const PutBlobAttestation& att,
                                    std::string_view size_column_type,
                                    const std::function<BlobResult<void>(const std::string&)>& id_check = {});
  // holding_record: the attestation row put_blob stores for `att` (its
  // persist_row_hash computed over these values).
  federation::Attestation holding_record(const Digest& sha256, const PutBlobAttestation& att) const;
  // walk_chunks: bytes start..=end of a chunk_dag blob from its manifest,
  // each covering chunk fetched through get_blob (hash and size checked).
  BlobResult<Bytes> walk_chunks(const ChunkManifest& manifest, std::uint64_t start, std::uint64_t end);

  // The log component of the realisation (its store back end), the target
  // of the warnings its own operations emit.
  virtual std::string_view store_log_target() const = 0;

  std::shared_ptr<federation::FederationDirectory> dir_;
  std::uint64_t inline_cap_;

 private:
  BlobResult<void> verify_holding(const Digest& sha256, const PutBlobAttestation& att);
  BlobResult<void> run_matcher(const Digest& sha256, ByteSpan content);

  std::optional<federation::AdmissionGate> gate_;
  std::shared_ptr<PerceptualHashMatcher> matcher_;
};

}  // namespace orvim::persist::blob
