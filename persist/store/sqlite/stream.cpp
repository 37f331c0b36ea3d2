// The SQLite streams store (stream.hpp).
#include "persist/store/sqlite/stream.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/hybrid_signature_json.hpp"
#include "persist/federation/key_verify.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "persist/stream/stream_log.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using blob::BlobError;
using Digest = SqliteStreamStore::Digest;

ByteSpan span(const Digest& d) { return ByteSpan(d.data(), d.size()); }
BlobError backend(std::string_view ctx, const SqliteError& e) { return BlobError::backend(with_context(ctx, e)); }

constexpr std::string_view kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0) ON CONFLICT (sha256) DO NOTHING";

Result<Digest, BlobError> digest_of(std::span<const std::uint8_t> col) {
  if (col.size() != 32)
    return unexpected(BlobError::backend("stream-sth root_hash column expected 32 bytes, got " +
                                         std::to_string(col.size())));
  Digest d{};
  std::copy(col.begin(), col.end(), d.begin());
  return d;
}

std::string encode_sth_signature(const crypto::HybridSignature& s) { return crypto::hybrid_signature_to_json(s); }

Result<crypto::HybridSignature, BlobError> decode_sth_signature(std::span<const std::uint8_t> blob) {
  auto s = crypto::hybrid_signature_from_json(
      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  if (!s) return unexpected(BlobError::backend("stream-sth signature deserialize: " + s.error().text()));
  return std::move(*s);
}

std::string encode_witnesses(const orvim::verify::SignedTreeHead& sth) {
  const json::Value v = orvim::verify::to_json_value(sth);
  return json::to_compact_string(*v.find("witness_signatures"));
}

Result<std::vector<orvim::verify::WitnessSignature>, BlobError> decode_witnesses(std::string_view text) {
  auto fail = [](const std::string& why) {
    return unexpected(BlobError::backend("stream-sth witness sigs deserialize: " + why));
  };
  auto v = json::parse(text);
  if (!v) return fail(v.error().text());
  if (!v->is_array()) return fail("expected an array");
  std::vector<orvim::verify::WitnessSignature> out;
  for (const auto& e : v->as_array()) {
    auto w = orvim::verify::witness_signature_from_json(json::to_compact_string(e));
    if (!w) return fail(w.error().text());
    out.push_back(std::move(*w));
  }
  return out;
}

// verify_by_directory: the hybrid signature over `message` against the key
// the directory holds for `key_id`; the post-quantum half is passed unless
// the signature is classical-only. The error text on failure.
Result<void, std::string> verify_by_directory(federation::FederationDirectory* dir, const std::string& key_id,
                                              ByteSpan message, const crypto::HybridSignature& sig) {
  if (dir == nullptr) return unexpected(std::string("no key directory"));
  const std::string ed = base64_encode(sig.classical.signature);
  std::optional<std::string> pq;
  if (sig.mode != crypto::SignatureMode::ClassicalOnly) pq = base64_encode(sig.pqc.signature);
  std::optional<std::string_view> pq_view;
  if (pq) pq_view = *pq;
  auto v = federation::verify_hybrid_via_directory(*dir, key_id, message, ed, pq_view,
                                                   verify::HybridPolicy::ed25519_fallback());
  if (!v) return unexpected(v.error().message);
  return {};
}

}  // namespace

SqliteStreamStore::R<Digest> SqliteStreamStore::put_blob_chunk(const std::string& stream_id, std::uint64_t seq,
                                                                const blob::BlobBody& body, std::uint64_t epoch) {
  auto row = blob::validate_chunk_body(body, inline_cap_);
  if (!row) return unexpected(row.error());
  if (seq > blob::kI64Max)
    return unexpected(BlobError::invalid_argument(
        "put_blob_chunk: seq exceeds i64 — federation_stream_chunks.seq is INTEGER"));
  if (epoch > blob::kI64Max)
    return unexpected(BlobError::invalid_argument(
        "put_blob_chunk: epoch exceeds i64 — federation_stream_chunks.epoch is INTEGER"));
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_blob_chunk tx", tx.error()));
  const auto tx_fail = [](const SqliteError& e) { return unexpected(backend("put_blob_chunk tx", e)); };
  std::optional<ByteSpan> bytes;
  if (row->bytes_inline) bytes = ByteSpan(*row->bytes_inline);
  if (auto ins = c->execute(kInsertBlob, span(row->sha256), row->storage_kind, bytes, row->external_ref,
                            row->size_bytes, now);
      !ins)
    return tx_fail(ins.error());
  // Position rules: the first free position is the only one accepted.
  std::optional<std::int64_t> max_seq;
  {
    auto st = c->prepare_cached("SELECT MAX(seq) FROM federation_stream_chunks WHERE stream_id = ?1");
    if (!st) return tx_fail(st.error());
    if (auto b = (*st)->bind_all(stream_id); !b) return tx_fail(b.error());
    auto r = (*st)->step();
    if (!r) return tx_fail(r.error());
    if (*r && !(*st)->is_null(0)) max_seq = (*st)->column_int64(0);
    (*st)->reset();
  }
  const auto s64 = static_cast<std::int64_t>(seq);
  if (max_seq && s64 <= *max_seq)
    return unexpected(BlobError::invalid_argument("stream " + stream_id + " seq " + std::to_string(seq) +
                                                  " already exists"));
  const std::uint64_t next = max_seq ? static_cast<std::uint64_t>(*max_seq) + 1 : 0;
  if (seq != next)
    return unexpected(BlobError::invalid_argument("put_blob_chunk: stream " + stream_id + " seq " +
                                                  std::to_string(seq) + " would leave a gap — the next position is " +
                                                  std::to_string(next)));
  {
    auto st = c->prepare_cached("SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND epoch = ?2");
    if (!st) return tx_fail(st.error());
    if (auto b = (*st)->bind_all(stream_id, static_cast<std::int64_t>(epoch)); !b) return tx_fail(b.error());
    auto r = (*st)->step();
    if (!r) return tx_fail(r.error());
    const std::int64_t count = *r ? (*st)->column_int64(0) : 0;
    (*st)->reset();
    if (static_cast<std::uint64_t>(count) >= kMaxChunksPerEpoch)
      return unexpected(BlobError::backend(
          "put_blob_chunk tx: put_blob_chunk: (stream_id=" + stream_id + ", epoch=" + std::to_string(epoch) +
          ") is at MAX_CHUNKS_PER_EPOCH (" + std::to_string(kMaxChunksPerEpoch) +
          ") — roll the epoch (STREAM-nonce counter exhaustion, QJT §10.5.3)"));
  }
  auto ins = c->execute(
      "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (stream_id, seq) DO NOTHING",
      stream_id, s64, span(row->sha256), static_cast<std::int64_t>(epoch), row->size_bytes, now);
  if (!ins) return tx_fail(ins.error());
  if (*ins == 0)
    return unexpected(BlobError::invalid_argument("stream " + stream_id + " seq " + std::to_string(seq) +
                                                  " already exists"));
  if (auto cm = tx->commit(); !cm) return tx_fail(cm.error());
  return row->sha256;
}

SqliteStreamStore::R<Digest> SqliteStreamStore::seal_stream(const std::string& stream_id) {
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("seal_stream tx", tx.error()));
  std::vector<blob::StreamChunk> chunks;
  {
    auto st = c->prepare_cached(
        "SELECT chunk_sha, size_bytes FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
    if (!st) return unexpected(backend("seal_stream prepare", st.error()));
    if (auto b = (*st)->bind_all(stream_id); !b) return unexpected(backend("seal_stream query", b.error()));
    for (;;) {
      auto r = (*st)->step();
      if (!r) return unexpected(backend("seal_stream row", r.error()));
      if (!*r) break;
      const auto sha = (*st)->column_blob(0);
      if (sha.size() != 32)
        return unexpected(BlobError::backend("seal_stream: chunk_sha is " + std::to_string(sha.size()) +
                                             " bytes, expected 32"));
      blob::StreamChunk ch;
      std::copy(sha.begin(), sha.end(), ch.sha.begin());
      const std::int64_t size = (*st)->column_int64(1);
      if (size < 0) return unexpected(BlobError::backend("seal_stream row: negative size_bytes"));
      ch.size = static_cast<std::uint64_t>(size);
      chunks.push_back(ch);
    }
    (*st)->reset();
  }
  auto built = blob::build_sealed_stream_manifest(stream_id, chunks, inline_cap_);
  if (!built) return unexpected(built.error());
  const blob::ChunkBlobRow& row = built->second;
  if (auto ins = c->execute(kInsertBlob, span(row.sha256), row.storage_kind, ByteSpan(*row.bytes_inline),
                            std::nullopt, row.size_bytes, now);
      !ins)
    return unexpected(backend("seal_stream manifest insert", ins.error()));
  if (auto u = c->execute("UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1", stream_id, now);
      !u)
    return unexpected(backend("seal_stream sealed_at", u.error()));
  if (auto cm = tx->commit(); !cm) return unexpected(backend("seal_stream commit", cm.error()));
  return row.sha256;
}

SqliteStreamStore::R<std::vector<Digest>> SqliteStreamStore::chunk_hashes(const std::string& stream_id) {
  auto c = conn_->lock();
  auto st = c->prepare_cached("SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
  if (!st) return unexpected(backend("load stream chunk hashes", st.error()));
  if (auto b = (*st)->bind_all(stream_id); !b) return unexpected(backend("load stream chunk hashes", b.error()));
  std::vector<Digest> out;
  for (;;) {
    auto r = (*st)->step();
    if (!r) {
      (*st)->reset();
      return unexpected(backend("load stream chunk hashes", r.error()));
    }
    if (!*r) break;
    auto d = digest_of((*st)->column_blob(0));
    if (!d) {
      (*st)->reset();
      return unexpected(d.error());
    }
    out.push_back(*d);
  }
  (*st)->reset();
  return out;
}

SqliteStreamStore::R<void> SqliteStreamStore::put_stream_sth(const orvim::verify::SignedTreeHead& sth,
                                                             const std::string& producer_key_id) {
  auto sid = stream::parse_stream_log_id(sth.log_id);
  if (!sid) return unexpected(sid.error());
  const std::string stream_id(*sid);
  auto hashes = chunk_hashes(stream_id);
  if (!hashes) return unexpected(hashes.error());
  if (hashes->size() < sth.tree_size)
    return unexpected(BlobError::invalid_argument("put_stream_sth: STH claims tree_size " +
                                                  std::to_string(sth.tree_size) + " but persist holds only " +
                                                  std::to_string(hashes->size()) + " chunks for the stream"));
  const auto root = stream::stream_root(*hashes, sth.tree_size);
  if (root != sth.root_hash)
    return unexpected(BlobError::invalid_argument(
        "put_stream_sth: root mismatch — STH claims " + hex_encode(span(sth.root_hash)) + " but persist's " +
        std::to_string(sth.tree_size) + " chunks reproduce " + hex_encode(span(root)) + " (anti-equivocation gate)"));
  const Bytes preimage = orvim::verify::sth_signing_preimage(sth);
  if (auto v = verify_by_directory(dir_.get(), producer_key_id, preimage, sth.signature); !v)
    return unexpected(BlobError::invalid_argument("put_stream_sth: producer signature verification failed for key_id=" +
                                                  producer_key_id + ": " + v.error()));
  const std::string sig = encode_sth_signature(sth.signature);
  const std::string witnesses = encode_witnesses(sth);
  const std::string signed_at = format_column_time(sth.timestamp);
  const auto size64 = static_cast<std::int64_t>(sth.tree_size);
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_stream_sth tx", tx.error()));
  auto ins = c->execute(
      "INSERT INTO federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
      "signature_blob, witness_signatures) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (stream_id, tree_size) DO NOTHING",
      stream_id, size64, span(sth.root_hash), signed_at, producer_key_id, as_bytes(sig), witnesses);
  if (!ins) return unexpected(backend("put_stream_sth insert", ins.error()));
  if (*ins == 1) {
    if (auto cm = tx->commit(); !cm) return unexpected(backend("put_stream_sth commit", cm.error()));
    return {};
  }
  auto st = c->prepare_cached("SELECT root_hash FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2");
  if (!st) return unexpected(backend("put_stream_sth conflict re-read", st.error()));
  if (auto b = (*st)->bind_all(stream_id, size64); !b)
    return unexpected(backend("put_stream_sth conflict re-read", b.error()));
  auto r = (*st)->step();
  if (!r) return unexpected(backend("put_stream_sth conflict re-read", r.error()));
  if (!*r) return unexpected(BlobError::backend("put_stream_sth conflict re-read: no row"));
  const auto stored = (*st)->column_blob(0);
  const bool same = stored.size() == 32 && std::equal(stored.begin(), stored.end(), sth.root_hash.begin());
  (*st)->reset();
  if (same) return {};
  return unexpected(BlobError::invalid_argument("put_stream_sth: equivocation — an STH at stream=" + stream_id +
                                                " tree_size=" + std::to_string(sth.tree_size) +
                                                " already exists with a different root"));
}

SqliteStreamStore::R<std::optional<orvim::verify::SignedTreeHead>> SqliteStreamStore::latest_stream_sth(
    const std::string& stream_id) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(
      "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM federation_stream_sth "
      "WHERE stream_id = ?1 ORDER BY tree_size DESC LIMIT 1");
  if (!st) return unexpected(backend("latest_stream_sth query", st.error()));
  if (auto b = (*st)->bind_all(stream_id); !b) return unexpected(backend("latest_stream_sth query", b.error()));
  auto r = (*st)->step();
  if (!r) return unexpected(backend("latest_stream_sth query", r.error()));
  if (!*r) {
    (*st)->reset();
    return std::optional<orvim::verify::SignedTreeHead>{};
  }
  auto built = [&]() -> R<orvim::verify::SignedTreeHead> {
    orvim::verify::SignedTreeHead sth;
    const std::int64_t size = (*st)->column_int64(0);
    if (size < 0) return unexpected(BlobError::backend("latest_stream_sth: negative tree_size"));
    sth.tree_size = static_cast<std::uint64_t>(size);
    auto root = digest_of((*st)->column_blob(1));
    if (!root) return unexpected(root.error());
    sth.root_hash = *root;
    auto t = parse_column_time((*st)->column_text(2));
    if (!t) return unexpected(BlobError::backend("latest_stream_sth signed_at parse: " + t.error().message));
    sth.timestamp = *t;
    auto sig = decode_sth_signature((*st)->column_blob(3));
    if (!sig) return unexpected(sig.error());
    sth.signature = std::move(*sig);
    auto w = decode_witnesses((*st)->column_text(4));
    if (!w) return unexpected(w.error());
    sth.witness_signatures = std::move(*w);
    sth.log_id = "stream:" + stream_id;
    return sth;
  }();
  (*st)->reset();
  if (!built) return unexpected(built.error());
  return std::optional<orvim::verify::SignedTreeHead>{std::move(*built)};
}

SqliteStreamStore::R<std::optional<orvim::verify::MerkleProof>> SqliteStreamStore::inclusion_proof(
    const std::string& stream_id, std::uint64_t leaf_index, std::uint64_t tree_size) {
  auto hashes = chunk_hashes(stream_id);
  if (!hashes) return unexpected(hashes.error());
  return stream::stream_log_inclusion_proof(*hashes, leaf_index, tree_size);
}

SqliteStreamStore::R<std::optional<orvim::verify::ConsistencyProof>> SqliteStreamStore::consistency_proof(
    const std::string& stream_id, std::uint64_t from_size, std::uint64_t to_size) {
  auto hashes = chunk_hashes(stream_id);
  if (!hashes) return unexpected(hashes.error());
  return stream::stream_log_consistency_proof(*hashes, from_size, to_size);
}

SqliteStreamStore::R<void> SqliteStreamStore::put_delivery_receipt(const blob::DeliveryReceipt& rc) {
  const Bytes msg = stream::receipt_signing_bytes(rc);
  if (auto v = verify_by_directory(dir_.get(), rc.subscriber_key_id, msg, rc.signature); !v)
    return unexpected(BlobError::invalid_argument(
        "put_delivery_receipt: subscriber signature verification failed for key_id=" + rc.subscriber_key_id + ": " +
        v.error()));
  if (rc.k > blob::kI64Max)
    return unexpected(BlobError::invalid_argument(
        "put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is INTEGER"));
  if (rc.epoch > blob::kI64Max)
    return unexpected(BlobError::invalid_argument("put_delivery_receipt: epoch exceeds i64"));
  const std::string sig = encode_sth_signature(rc.signature);
  const std::string now = format_column_time(utc_now());
  const auto k64 = static_cast<std::int64_t>(rc.k);
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_delivery_receipt tx", tx.error()));
  {
    auto st = c->prepare_cached(
        "SELECT COUNT(*) FROM federation_stream_sth WHERE stream_id = ?1 AND root_hash = ?2 AND tree_size >= ?3");
    if (!st) return unexpected(backend("put_delivery_receipt STH JOIN", st.error()));
    if (auto b = (*st)->bind_all(rc.stream_id, span(rc.chunk_root), k64); !b)
      return unexpected(backend("put_delivery_receipt STH JOIN", b.error()));
    auto r = (*st)->step();
    if (!r) return unexpected(backend("put_delivery_receipt STH JOIN", r.error()));
    const std::int64_t n = *r ? (*st)->column_int64(0) : 0;
    (*st)->reset();
    if (n == 0)
      return unexpected(BlobError::invalid_argument(
          "put_delivery_receipt: no published STH for stream=" + rc.stream_id +
          " matches the acknowledged chunk_root at tree_size >= " + std::to_string(rc.k) +
          " (a subscriber cannot acknowledge an unpublished root)"));
  }
  auto ins = c->execute(
      "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
      "signature_blob, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (stream_id, subscriber_key_id, k) DO NOTHING",
      rc.stream_id, rc.subscriber_key_id, static_cast<std::int64_t>(rc.epoch), k64, span(rc.chunk_root),
      as_bytes(sig), now);
  if (!ins) return unexpected(backend("put_delivery_receipt insert", ins.error()));
  if (*ins == 1) {
    if (auto cm = tx->commit(); !cm) return unexpected(backend("put_delivery_receipt commit", cm.error()));
    return {};
  }
  auto st = c->prepare_cached(
      "SELECT chunk_root FROM federation_stream_delivery_receipts WHERE stream_id = ?1 AND subscriber_key_id = ?2 "
      "AND k = ?3");
  if (!st) return unexpected(backend("put_delivery_receipt conflict re-read", st.error()));
  if (auto b = (*st)->bind_all(rc.stream_id, rc.subscriber_key_id, k64); !b)
    return unexpected(backend("put_delivery_receipt conflict re-read", b.error()));
  auto r = (*st)->step();
  if (!r) return unexpected(backend("put_delivery_receipt conflict re-read", r.error()));
  if (!*r) return unexpected(BlobError::backend("put_delivery_receipt conflict re-read: no row"));
  const auto stored = (*st)->column_blob(0);
  const bool same = stored.size() == 32 && std::equal(stored.begin(), stored.end(), rc.chunk_root.begin());
  (*st)->reset();
  if (same) return {};
  return unexpected(BlobError::invalid_argument(
      "put_delivery_receipt: subscriber equivocation — a receipt for stream=" + rc.stream_id +
      " subscriber=" + rc.subscriber_key_id + " k=" + std::to_string(rc.k) +
      " already exists with a different chunk_root"));
}

SqliteStreamStore::R<std::vector<blob::DeliveryReceipt>> SqliteStreamStore::list_delivery_receipts_for(
    const std::string& stream_id, std::int64_t limit) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(
      "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM federation_stream_delivery_receipts "
      "WHERE stream_id = ?1 ORDER BY k ASC, subscriber_key_id ASC LIMIT ?2");
  if (!st) return unexpected(backend("list_delivery_receipts_for query", st.error()));
  if (auto b = (*st)->bind_all(stream_id, limit); !b)
    return unexpected(backend("list_delivery_receipts_for query", b.error()));
  std::vector<blob::DeliveryReceipt> out;
  auto rows = [&]() -> R<void> {
    for (;;) {
      auto r = (*st)->step();
      if (!r) return unexpected(backend("list_delivery_receipts_for query", r.error()));
      if (!*r) return {};
      blob::DeliveryReceipt rc;
      rc.stream_id = stream_id;
      rc.subscriber_key_id = std::string((*st)->column_text(0));
      auto root = digest_of((*st)->column_blob(3));
      if (!root) return unexpected(root.error());
      rc.chunk_root = *root;
      auto sig = decode_sth_signature((*st)->column_blob(4));
      if (!sig) return unexpected(sig.error());
      rc.signature = std::move(*sig);
      const std::int64_t epoch = (*st)->column_int64(1);
      if (epoch < 0) return unexpected(BlobError::backend("list_delivery_receipts_for: negative epoch"));
      const std::int64_t k = (*st)->column_int64(2);
      if (k < 0) return unexpected(BlobError::backend("list_delivery_receipts_for: negative k"));
      rc.epoch = static_cast<std::uint64_t>(epoch);
      rc.k = static_cast<std::uint64_t>(k);
      out.push_back(std::move(rc));
    }
  }();
  (*st)->reset();
  if (!rows) return unexpected(rows.error());
  return out;
}

}  // namespace orvim::persist::store::sqlite
