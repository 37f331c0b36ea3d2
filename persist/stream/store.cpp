// What both streams store realisations share (store.hpp).
#include "persist/stream/store.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/hybrid_signature_json.hpp"
#include "persist/federation/key_verify.hpp"
#include "persist/stream/stream_log.hpp"

namespace orvim::persist::stream {
namespace {

using blob::BlobError;
using Digest = StreamStore::Digest;

ByteSpan span(const Digest& d) { return ByteSpan(d.data(), d.size()); }

// The blob holds the signature as JSON text, so its bytes are viewed as characters in place,
// without a copy. A parse failure is a backend error because the text comes from storage, not from
// the caller.
Result<crypto::HybridSignature, BlobError> decode_signature(ByteSpan blob) {
  auto s = crypto::hybrid_signature_from_json(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  if (!s) return unexpected(BlobError::backend("stream-sth signature deserialize: " + s.error().text()));
  return std::move(*s);
}

// The stored witnesses are read as one array, so the reader's message and
// position refer to the stored text itself.
Result<std::vector<orvim::verify::WitnessSignature>, BlobError> decode_witnesses(std::string_view text) {
  auto w = orvim::verify::witness_signatures_from_json(text);
  if (!w) return unexpected(BlobError::backend("stream-sth witness sigs deserialize: " + w.error().text()));
  return std::move(*w);
}

// verify_by_directory: the hybrid signature over `message` against the key
// the directory holds for `key_id`; the post-quantum half is passed unless
// the signature is classical-only. The error text on failure.
Result<void, std::string> verify_by_directory(federation::FederationDirectory* dir, const std::string& key_id,
                                              ByteSpan message, const crypto::HybridSignature& sig) {
  // Without a directory no key can be looked up, so such a store refuses every tree head and
  // receipt: both put paths verify here.
  if (dir == nullptr) return unexpected(std::string("no key directory"));
  const std::string ed = base64_encode(sig.classical.signature);
  std::optional<std::string> pq;
  if (sig.mode != crypto::SignatureMode::ClassicalOnly) pq = base64_encode(sig.pqc.signature);
  // The view points into `pq`, so `pq` must stay alive and unchanged until the verify call
  // returns. Both stay empty for a classical-only signature.
  std::optional<std::string_view> pq_view;
  if (pq) pq_view = *pq;
  auto v = federation::verify_hybrid_via_directory(*dir, key_id, message, ed, pq_view,
                                                   verify::HybridPolicy::ed25519_fallback());
  if (!v) return unexpected(v.error().message);
  return {};
}

}  // namespace

// Both values are unsigned here but go into signed 64-bit columns. The limit is inclusive: 2^63-1
// passes and 2^63 is refused. When both are too large, seq is the one reported.
Result<void, BlobError> check_chunk_args(std::uint64_t seq, std::uint64_t epoch, std::string_view column_type) {
  if (seq > blob::kI64Max)
    return unexpected(BlobError::invalid_argument("put_blob_chunk: seq exceeds i64 — federation_stream_chunks.seq is " +
                                                  std::string(column_type)));
  if (epoch > blob::kI64Max)
    return unexpected(BlobError::invalid_argument(
        "put_blob_chunk: epoch exceeds i64 — federation_stream_chunks.epoch is " + std::string(column_type)));
  return {};
}

std::optional<std::string> epoch_full_refusal(const std::string& stream_id, std::uint64_t epoch, std::int64_t count) {
  // The sign is tested before the cast, since -1 would become 2^64-1 and read as a full epoch. A
  // count of 16,777,215 still leaves room for one chunk; 16,777,216 is refused.
  if (count < 0 || static_cast<std::uint64_t>(count) < kMaxChunksPerEpoch) return std::nullopt;
  return "put_blob_chunk: (stream_id=" + stream_id + ", epoch=" + std::to_string(epoch) +
         ") is at MAX_CHUNKS_PER_EPOCH (" + std::to_string(kMaxChunksPerEpoch) +
         ") — roll the epoch (STREAM-nonce counter exhaustion, QJT §10.5.3)";
}

Result<Digest, BlobError> digest_column(ByteSpan col) {
  // The length must be exact because the copy below writes col.size() bytes into a 32-byte array:
  // a longer column would run past its end, and a shorter one would leave trailing zeros that pass
  // for part of the hash.
  if (col.size() != 32)
    return unexpected(
        BlobError::backend("stream-sth root_hash column expected 32 bytes, got " + std::to_string(col.size())));
  Digest d{};
  std::copy(col.begin(), col.end(), d.begin());
  return d;
}

// Reverses the row form that put_stream_sth builds. The signature is decoded but not verified
// again, and the first column that fails to decode fails the whole call, so a partly filled head
// is never returned.
Result<orvim::verify::SignedTreeHead, BlobError> sth_from_row(const std::string& stream_id, std::int64_t tree_size,
                                                              ByteSpan root, UtcTime signed_at, ByteSpan signature,
                                                              std::string_view witnesses) {
  orvim::verify::SignedTreeHead sth;
  // The cast below would wrap a negative size, turning -1 into 2^64-1.
  if (tree_size < 0) return unexpected(BlobError::backend("latest_stream_sth: negative tree_size"));
  sth.tree_size = static_cast<std::uint64_t>(tree_size);
  auto r = digest_column(root);
  if (!r) return unexpected(r.error());
  sth.root_hash = *r;
  sth.timestamp = signed_at;
  auto sig = decode_signature(signature);
  if (!sig) return unexpected(sig.error());
  sth.signature = std::move(*sig);
  auto w = decode_witnesses(witnesses);
  if (!w) return unexpected(w.error());
  sth.witness_signatures = std::move(*w);
  // The row carries the bare stream id, so the prefix that parse_stream_log_id strips on the way
  // in is put back: "cam" becomes "stream:cam".
  sth.log_id = "stream:" + stream_id;
  return sth;
}

Result<blob::DeliveryReceipt, BlobError> receipt_from_row(const std::string& stream_id, std::string subscriber_key_id,
                                                          std::int64_t epoch, std::int64_t k, ByteSpan chunk_root,
                                                          ByteSpan signature) {
  blob::DeliveryReceipt rc;
  rc.stream_id = stream_id;
  rc.subscriber_key_id = std::move(subscriber_key_id);
  auto root = digest_column(chunk_root);
  if (!root) return unexpected(root.error());
  rc.chunk_root = *root;
  auto sig = decode_signature(signature);
  if (!sig) return unexpected(sig.error());
  rc.signature = std::move(*sig);
  // Both signs are checked before the casts to unsigned, which would turn a negative column into a
  // huge epoch or k.
  if (epoch < 0) return unexpected(BlobError::backend("list_delivery_receipts_for: negative epoch"));
  if (k < 0) return unexpected(BlobError::backend("list_delivery_receipts_for: negative k"));
  rc.epoch = static_cast<std::uint64_t>(epoch);
  rc.k = static_cast<std::uint64_t>(k);
  return rc;
}

// Runs the gate in order: log id, chunk count, root, producer signature, and only then the insert.
// A refusal at any earlier step leaves the store unchanged.
StreamStore::R<void> StreamStore::put_stream_sth(const orvim::verify::SignedTreeHead& sth,
                                                 const std::string& producer_key_id) {
  auto sid = parse_stream_log_id(sth.log_id);
  if (!sid) return unexpected(sid.error());
  const std::string stream_id(*sid);
  auto hashes = chunk_hashes(stream_id);
  if (!hashes) return unexpected(hashes.error());
  // A head may cover fewer chunks than are stored: with 5 chunks, tree_size 3 is checked against
  // the first 3. This test has to precede stream_root, which clamps its count; a claimed size of 7
  // would otherwise be given the root of the 5 chunks held.
  if (hashes->size() < sth.tree_size)
    return unexpected(BlobError::invalid_argument("put_stream_sth: STH claims tree_size " +
                                                  std::to_string(sth.tree_size) + " but persist holds only " +
                                                  std::to_string(hashes->size()) + " chunks for the stream"));
  const auto root = stream_root(*hashes, sth.tree_size);
  if (root != sth.root_hash)
    return unexpected(BlobError::invalid_argument(
        "put_stream_sth: root mismatch — STH claims " + hex_encode(span(sth.root_hash)) + " but persist's " +
        std::to_string(sth.tree_size) + " chunks reproduce " + hex_encode(span(root)) + " (anti-equivocation gate)"));
  const Bytes preimage = orvim::verify::sth_signing_preimage(sth);
  if (auto v = verify_by_directory(dir_.get(), producer_key_id, preimage, sth.signature); !v)
    return unexpected(BlobError::invalid_argument("put_stream_sth: producer signature verification failed for key_id=" +
                                                  producer_key_id + ": " + v.error()));
  const json::Value full = orvim::verify::to_json_value(sth);
  // The cast of tree_size cannot overflow, because the size was found above to be no larger than
  // the number of hashes held in memory.
  SthRow row{stream_id,
             static_cast<std::int64_t>(sth.tree_size),
             sth.root_hash,
             sth.timestamp,
             producer_key_id,
             crypto::hybrid_signature_to_json(sth.signature),
             json::to_compact_string(*full.find("witness_signatures"))};
  auto stored = insert_sth(row);
  if (!stored) return unexpected(stored.error());
  // Inserted and SameAsStored both succeed, so sending the same head again is harmless. Only the
  // root is compared: a repeat with the same root but other witnesses or another timestamp is
  // accepted, and the row already stored stays as it was.
  if (*stored != Stored::DiffersFromStored) return {};
  return unexpected(BlobError::invalid_argument("put_stream_sth: equivocation — an STH at stream=" + stream_id +
                                                " tree_size=" + std::to_string(sth.tree_size) +
                                                " already exists with a different root"));
}

// `leaf_index` counts chunks in seq order and is not a seq. If the stored positions are 10, 20 and
// 30, index 1 proves the chunk at seq 20.
StreamStore::R<std::optional<orvim::verify::MerkleProof>> StreamStore::inclusion_proof(const std::string& stream_id,
                                                                                       std::uint64_t leaf_index,
                                                                                       std::uint64_t tree_size) {
  auto hashes = chunk_hashes(stream_id);
  if (!hashes) return unexpected(hashes.error());
  return stream_log_inclusion_proof(*hashes, leaf_index, tree_size);
}

// Asking for more chunks than are stored yields an empty optional, while an invalid range comes
// back as an error; callers have to tell the two apart.
StreamStore::R<std::optional<orvim::verify::ConsistencyProof>> StreamStore::consistency_proof(
    const std::string& stream_id, std::uint64_t from_size, std::uint64_t to_size) {
  auto hashes = chunk_hashes(stream_id);
  if (!hashes) return unexpected(hashes.error());
  return stream_log_consistency_proof(*hashes, from_size, to_size);
}

StreamStore::R<void> StreamStore::put_delivery_receipt(const blob::DeliveryReceipt& rc) {
  // The signed bytes are rebuilt from the receipt's own fields, so a change to its subscriber,
  // stream, epoch, root or k makes verification fail.
  const Bytes msg = receipt_signing_bytes(rc);
  if (auto v = verify_by_directory(dir_.get(), rc.subscriber_key_id, msg, rc.signature); !v)
    return unexpected(BlobError::invalid_argument("put_delivery_receipt: subscriber signature verification failed for "
                                                  "key_id=" +
                                                  rc.subscriber_key_id + ": " + v.error()));
  // k and epoch are stored as signed 64-bit integers, and receipt_from_row refuses negative ones,
  // so values beyond the limit are stopped before the insert.
  if (rc.k > blob::kI64Max)
    return unexpected(BlobError::invalid_argument(
        "put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is " + std::string(integer_type_)));
  if (rc.epoch > blob::kI64Max) return unexpected(BlobError::invalid_argument("put_delivery_receipt: epoch exceeds i64"));
  auto stored = insert_receipt(rc, crypto::hybrid_signature_to_json(rc.signature));
  if (!stored) return unexpected(stored.error());
  switch (*stored) {
    // The acknowledged root may belong to a head larger than k. With heads stored at sizes 4 and
    // 8, a receipt for k=5 can match only the root at size 8.
    case Stored::NoPublishedRoot:
      return unexpected(BlobError::invalid_argument(
          "put_delivery_receipt: no published STH for stream=" + rc.stream_id +
          " matches the acknowledged chunk_root at tree_size >= " + std::to_string(rc.k) +
          " (a subscriber cannot acknowledge an unpublished root)"));
    case Stored::DiffersFromStored:
      return unexpected(BlobError::invalid_argument(
          "put_delivery_receipt: subscriber equivocation — a receipt for stream=" + rc.stream_id +
          " subscriber=" + rc.subscriber_key_id + " k=" + std::to_string(rc.k) +
          " already exists with a different chunk_root"));
    // Covers Inserted and SameAsStored, so a subscriber may resend a receipt. Epoch is not part of
    // the row's key, so a repeat that differs only in epoch also lands here and leaves the stored
    // row as it was.
    default:
      return {};
  }
}

}  // namespace orvim::persist::stream
