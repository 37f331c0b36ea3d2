// The SQLite streams store (stream.hpp).
#include "persist/store/sqlite/stream.hpp"

#include <algorithm>

#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using blob::BlobError;
using Digest = SqliteStreamStore::Digest;

// Only views the digest's bytes, and `execute` borrows its parameters, so the digest passed here
// must stay alive until that statement has run.
ByteSpan span(const Digest& d) { return ByteSpan(d.data(), d.size()); }
BlobError backend(std::string_view ctx, const SqliteError& e) { return BlobError::backend(with_context(ctx, e)); }

// Shared by chunk and manifest inserts, so both must pass hash, kind, inline bytes, external
// reference, size and time in this order. A hash that is already stored keeps its old row
// untouched, last_accessed_at included, and the insert reports 0 changed rows rather than an
// error.
constexpr std::string_view kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0) ON CONFLICT (sha256) DO NOTHING";

}  // namespace

// Writes the blob row and the chunk's place in the stream in one transaction, so neither is
// committed without the other. The body and arguments are checked before the lock is taken; each
// refusal after `begin` returns before the commit.
SqliteStreamStore::R<Digest> SqliteStreamStore::put_blob_chunk(const std::string& stream_id, std::uint64_t seq,
                                                                const blob::BlobBody& body, std::uint64_t epoch) {
  auto row = blob::validate_chunk_body(body, inline_cap_);
  if (!row) return unexpected(row.error());
  // Has to come before the casts of seq and epoch to int64 below, which do no range check of their
  // own: 2^63 would turn into the most negative int64.
  if (auto a = stream::check_chunk_args(seq, epoch, integer_type_); !a) return unexpected(a.error());
  // Taken once, so the blob's last_accessed_at and the chunk's created_at hold the same text.
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_blob_chunk tx", tx.error()));
  const auto tx_fail = [](const SqliteError& e) { return unexpected(backend("put_blob_chunk tx", e)); };
  // Left empty when the body has no inline bytes, which binds bytes_inline as NULL. Otherwise it
  // views the buffer inside `row`, which outlives the insert.
  std::optional<ByteSpan> bytes;
  if (row->bytes_inline) bytes = ByteSpan(*row->bytes_inline);
  // The changed-row count is deliberately not looked at: 0 means the same content is already
  // stored, and the new chunk can simply refer to it.
  if (auto ins = c->execute(kInsertBlob, span(row->sha256), row->storage_kind, bytes, row->external_ref,
                            row->size_bytes, now);
      !ins)
    return tx_fail(ins.error());
  const auto s64 = static_cast<std::int64_t>(seq);
  {
    // Counted under the same lock and transaction as the insert below, so no other user of this
    // connection can add a chunk between the check and the write.
    auto st = c->prepare_cached("SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND epoch = ?2");
    if (!st) return tx_fail(st.error());
    if (auto b = (*st)->bind_all(stream_id, static_cast<std::int64_t>(epoch)); !b) return tx_fail(b.error());
    auto r = (*st)->step();
    if (!r) return tx_fail(r.error());
    // COUNT(*) without GROUP BY gives one row even when nothing matches, so an epoch with no
    // chunks reads as 0 from the column.
    const std::int64_t count = *r ? (*st)->column_int64(0) : 0;
    (*st)->reset();
    // The count does not yet include the chunk being written, since its row is inserted only after
    // this check.
    if (auto full = stream::epoch_full_refusal(stream_id, epoch, count))
      return unexpected(BlobError::backend("put_blob_chunk tx: " + *full));
  }
  // The conflict key is stream and seq without the epoch, so a seq used in one epoch cannot be
  // used again in another.
  auto ins = c->execute(
      "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (stream_id, seq) DO NOTHING",
      stream_id, s64, span(row->sha256), static_cast<std::int64_t>(epoch), row->size_bytes, now);
  if (!ins) return tx_fail(ins.error());
  // DO NOTHING turns a duplicate into 0 changed rows, which is the only sign of it. Even an
  // identical chunk is refused, and returning before the commit leaves the blob insert above
  // uncommitted too.
  if (*ins == 0)
    return unexpected(BlobError::invalid_argument("stream " + stream_id + " seq " + std::to_string(seq) +
                                                  " already exists"));
  if (auto cm = tx->commit(); !cm) return tx_fail(cm.error());
  return row->sha256;
}

// Collects the stream's chunk hashes and sizes, builds a manifest from them, stores it as a blob
// and stamps the chunks, all in one transaction. The lock is held throughout, so a chunk cannot be
// added through this connection between the read and the stamp. Returns the manifest's hash.
SqliteStreamStore::R<Digest> SqliteStreamStore::seal_stream(const std::string& stream_id) {
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("seal_stream tx", tx.error()));
  std::vector<blob::StreamChunk> chunks;
  {
    // The manifest builder sees only the order of the rows, not their seq: chunks 0, 1 and 5 reach
    // it as three consecutive entries.
    auto st = c->prepare_cached(
        "SELECT chunk_sha, size_bytes FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
    if (!st) return unexpected(backend("seal_stream prepare", st.error()));
    if (auto b = (*st)->bind_all(stream_id); !b) return unexpected(backend("seal_stream query", b.error()));
    for (;;) {
      auto r = (*st)->step();
      if (!r) return unexpected(backend("seal_stream row", r.error()));
      if (!*r) break;
      // Each column in its own storage class: a hash or a size held as text
      // is the row's failure, never its characters taken as the value.
      const ColumnReader cols(**st);
      const auto sha = cols.blob_pos(0);
      if (!sha) {
        (*st)->reset();
        return unexpected(BlobError::backend("seal_stream row: " + sha.error()));
      }
      // Must stand before the copy, because std::copy takes its length from the stored blob and
      // not from the room in `ch.sha`.
      if (sha->size() != 32)
        return unexpected(BlobError::backend("seal_stream: chunk_sha is " + std::to_string(sha->size()) +
                                             " bytes, expected 32"));
      blob::StreamChunk ch;
      std::copy(sha->begin(), sha->end(), ch.sha.begin());
      const auto size = cols.integer_pos(1);
      if (!size) {
        (*st)->reset();
        return unexpected(BlobError::backend("seal_stream row: " + size.error()));
      }
      // Checked before the cast to unsigned, where -1 would become 18446744073709551615.
      if (*size < 0) return unexpected(BlobError::backend("seal_stream row: negative size_bytes"));
      ch.size = static_cast<std::uint64_t>(*size);
      chunks.push_back(ch);
    }
    (*st)->reset();
  }
  // Works on the copied chunks, so the statement is already reset and no column view is in use. A
  // failure here returns before anything has been written.
  auto built = blob::build_sealed_stream_manifest(stream_id, chunks, inline_cap_);
  if (!built) return unexpected(built.error());
  const blob::ChunkBlobRow& row = built->second;
  // The manifest is stored inline, so external_ref is bound as NULL. If its hash is already stored
  // the insert changes nothing, and sealing carries on.
  if (auto ins = c->execute(kInsertBlob, span(row.sha256), row.storage_kind, ByteSpan(*row.bytes_inline),
                            std::nullopt, row.size_bytes, now);
      !ins)
    return unexpected(backend("seal_stream manifest insert", ins.error()));
  // Stamps every chunk row of the stream, so sealing again replaces earlier sealed_at values with
  // the newer time.
  if (auto u = c->execute("UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1", stream_id, now);
      !u)
    return unexpected(backend("seal_stream sealed_at", u.error()));
  if (auto cm = tx->commit(); !cm) return unexpected(backend("seal_stream commit", cm.error()));
  return row.sha256;
}

// Returns the hashes in seq order; a stream without chunks gives an empty list, not an error.
SqliteStreamStore::R<std::vector<Digest>> SqliteStreamStore::chunk_hashes(const std::string& stream_id) {
  auto c = conn_->lock();
  auto st = c->prepare_cached("SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
  if (!st) return unexpected(backend("load stream chunk hashes", st.error()));
  if (auto b = (*st)->bind_all(stream_id); !b) return unexpected(backend("load stream chunk hashes", b.error()));
  // Every hash is collected before any length is judged, so a read that
  // fails part way is reported as such, whatever rows came before.
  std::vector<Bytes> read;
  for (;;) {
    auto r = (*st)->step();
    if (!r) {
      (*st)->reset();
      return unexpected(backend("load stream chunk hashes", r.error()));
    }
    if (!*r) break;
    const auto sha = ColumnReader(**st).blob_pos(0);
    if (!sha) {
      (*st)->reset();
      return unexpected(BlobError::backend("load stream chunk hashes: " + sha.error()));
    }
    // Copied because the column view ends with the next step.
    read.emplace_back(sha->begin(), sha->end());
  }
  (*st)->reset();
  std::vector<Digest> out;
  out.reserve(read.size());
  // One hash that fails the check fails the whole call, so a caller never gets a shortened list.
  for (const auto& sha : read) {
    auto d = stream::digest_column(sha);
    if (!d) return unexpected(d.error());
    out.push_back(*d);
  }
  return out;
}

// Inserts the tree head, or, when this stream already has one of that size, compares roots to tell
// a repeat from a conflict. The stored row is never overwritten.
SqliteStreamStore::R<SqliteStreamStore::Stored> SqliteStreamStore::insert_sth(const SthRow& row) {
  const std::string signed_at = format_column_time(row.signed_at);
  const auto& stream_id = row.stream_id;
  const auto size64 = row.tree_size;
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_stream_sth tx", tx.error()));
  // The epoch column is written as a literal 0, so parameter numbers run one behind the columns
  // from root_hash on. The signature JSON goes in as a blob, the witnesses as text.
  auto ins = c->execute(
      "INSERT INTO federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
      "signature_blob, witness_signatures) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (stream_id, tree_size) DO NOTHING",
      stream_id, size64, span(row.root), signed_at, row.producer_key_id, as_bytes(row.signature_json),
      row.witnesses_json);
  if (!ins) return unexpected(backend("put_stream_sth insert", ins.error()));
  // One changed row means the head is new. Otherwise the conflict clause skipped the insert, and
  // the paths below need no commit because they only read.
  if (*ins == 1) {
    if (auto cm = tx->commit(); !cm) return unexpected(backend("put_stream_sth commit", cm.error()));
    return Stored::Inserted;
  }
  auto st = c->prepare_cached("SELECT root_hash FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2");
  if (!st) return unexpected(backend("put_stream_sth conflict re-read", st.error()));
  if (auto b = (*st)->bind_all(stream_id, size64); !b)
    return unexpected(backend("put_stream_sth conflict re-read", b.error()));
  auto r = (*st)->step();
  if (!r) return unexpected(backend("put_stream_sth conflict re-read", r.error()));
  // The insert has just met this row under the same lock and transaction, so its absence is an
  // error and not a normal outcome.
  if (!*r) return unexpected(BlobError::backend("put_stream_sth conflict re-read: no row"));
  const auto stored = ColumnReader(**st).blob_pos(0);
  if (!stored) {
    (*st)->reset();
    return unexpected(BlobError::backend("put_stream_sth conflict re-read: " + stored.error()));
  }
  // The length test comes first because std::equal reads as many bytes of the root as the stored
  // value has. The result is taken before the reset, which ends the view. Only roots are compared:
  // a head with the same root but another signature or time counts as the same.
  const bool same = stored->size() == 32 && std::equal(stored->begin(), stored->end(), row.root.begin());
  (*st)->reset();
  return same ? Stored::SameAsStored : Stored::DiffersFromStored;
}

// Latest means the largest tree_size, whatever signed_at says. A stream without heads gives an
// empty optional as a success.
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
  // The lambda gathers the early returns, so the single reset after it runs on every outcome, and
  // only once the column views have been used.
  auto built = [&]() -> R<orvim::verify::SignedTreeHead> {
    const ColumnReader cols(**st);
    const auto failed = [](const std::string& e) { return unexpected(BlobError::backend("latest_stream_sth query: " + e)); };
    auto size = cols.integer_pos(0);
    if (!size) return failed(size.error());
    auto root = cols.blob_pos(1);
    if (!root) return failed(root.error());
    auto signed_at = cols.text_pos(2);
    if (!signed_at) return failed(signed_at.error());
    auto sig = cols.blob_pos(3);
    if (!sig) return failed(sig.error());
    auto witnesses = cols.text_pos(4);
    if (!witnesses) return failed(witnesses.error());
    // The size and the root are judged before the time text, as on
    // Postgres, so a row damaged in several places names one first fault.
    if (*size < 0) return unexpected(BlobError::backend("latest_stream_sth: negative tree_size"));
    // Used only as a check; the digest is dropped and `sth_from_row` receives the raw column
    // bytes.
    if (auto d = stream::digest_column(*root); !d) return unexpected(d.error());
    auto t = parse_column_time(*signed_at);
    if (!t) return unexpected(BlobError::backend("latest_stream_sth signed_at parse: " + t.error().message));
    return stream::sth_from_row(stream_id, *size, *root, *t, *sig, *witnesses);
  }();
  (*st)->reset();
  if (!built) return unexpected(built.error());
  return std::optional<orvim::verify::SignedTreeHead>{std::move(*built)};
}

// Accepts a receipt only if its root belongs to a stored tree head of the stream, then inserts it
// or compares it with the stored one, much as `insert_sth` does.
SqliteStreamStore::R<SqliteStreamStore::Stored> SqliteStreamStore::insert_receipt(const blob::DeliveryReceipt& rc,
                                                                                 const std::string& sig) {
  const std::string now = format_column_time(utc_now());
  const auto k64 = static_cast<std::int64_t>(rc.k);
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_delivery_receipt tx", tx.error()));
  {
    // The head must cover at least k chunks. For k = 5, a head with the same root at tree_size 8
    // qualifies, while one at tree_size 4 does not.
    auto st = c->prepare_cached(
        "SELECT COUNT(*) FROM federation_stream_sth WHERE stream_id = ?1 AND root_hash = ?2 AND tree_size >= ?3");
    if (!st) return unexpected(backend("put_delivery_receipt STH JOIN", st.error()));
    if (auto b = (*st)->bind_all(rc.stream_id, span(rc.chunk_root), k64); !b)
      return unexpected(backend("put_delivery_receipt STH JOIN", b.error()));
    auto r = (*st)->step();
    if (!r) return unexpected(backend("put_delivery_receipt STH JOIN", r.error()));
    const std::int64_t n = *r ? (*st)->column_int64(0) : 0;
    (*st)->reset();
    // A normal result rather than an error; nothing has been written, so there is nothing to
    // commit.
    if (n == 0) return Stored::NoPublishedRoot;
  }
  // The epoch is not in the conflict key: a second receipt from one subscriber for the same k
  // meets the first, even under another epoch.
  auto ins = c->execute(
      "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
      "signature_blob, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (stream_id, subscriber_key_id, k) DO NOTHING",
      rc.stream_id, rc.subscriber_key_id, static_cast<std::int64_t>(rc.epoch), k64, span(rc.chunk_root),
      as_bytes(sig), now);
  if (!ins) return unexpected(backend("put_delivery_receipt insert", ins.error()));
  if (*ins == 1) {
    if (auto cm = tx->commit(); !cm) return unexpected(backend("put_delivery_receipt commit", cm.error()));
    return Stored::Inserted;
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
  const auto stored = ColumnReader(**st).blob_pos(0);
  if (!stored) {
    (*st)->reset();
    return unexpected(BlobError::backend("put_delivery_receipt conflict re-read: " + stored.error()));
  }
  // Compares the chunk root alone, so a differing epoch or signature still reports the same. As
  // the view ends at the reset, the comparison comes before it.
  const bool same = stored->size() == 32 && std::equal(stored->begin(), stored->end(), rc.chunk_root.begin());
  (*st)->reset();
  return same ? Stored::SameAsStored : Stored::DiffersFromStored;
}

// Lists by k, then by subscriber, which gives a fixed order when several subscribers acknowledge
// the same k. The limit goes to SQLite unchanged, where 0 yields no rows and a negative value
// means no limit.
SqliteStreamStore::R<std::vector<blob::DeliveryReceipt>> SqliteStreamStore::list_delivery_receipts_for(
    const std::string& stream_id, std::int64_t limit) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(
      "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM federation_stream_delivery_receipts "
      "WHERE stream_id = ?1 ORDER BY k ASC, subscriber_key_id ASC LIMIT ?2");
  if (!st) return unexpected(backend("list_delivery_receipts_for query", st.error()));
  if (auto b = (*st)->bind_all(stream_id, limit); !b)
    return unexpected(backend("list_delivery_receipts_for query", b.error()));
  const auto row_failed = [](const std::string& e) -> R<void> {
    return unexpected(BlobError::backend("list_delivery_receipts_for query: " + e));
  };
  // The five values of every row in select order, each in its storage
  // class; the signs, lengths and signatures are checked once every row has
  // been read, so a row whose columns cannot be read fails the listing as
  // such, wherever it stands.
  struct Raw {
    std::string subscriber;
    std::int64_t epoch = 0, k = 0;
    Bytes root, signature;
  };
  std::vector<Raw> raws;
  // Wrapped in a lambda so that the end of the rows and every failure both pass through the one
  // reset below.
  auto rows = [&]() -> R<void> {
    for (;;) {
      auto r = (*st)->step();
      if (!r) return unexpected(backend("list_delivery_receipts_for query", r.error()));
      if (!*r) return {};
      const ColumnReader cols(**st);
      auto subscriber = cols.text_pos(0);
      if (!subscriber) return row_failed(subscriber.error());
      auto epoch = cols.integer_pos(1);
      if (!epoch) return row_failed(epoch.error());
      auto k = cols.integer_pos(2);
      if (!k) return row_failed(k.error());
      auto root = cols.blob_pos(3);
      if (!root) return row_failed(root.error());
      auto sig = cols.blob_pos(4);
      if (!sig) return row_failed(sig.error());
      // The root and signature are copied out of their column views, which the next step would
      // end.
      raws.push_back({std::move(*subscriber), *epoch, *k, Bytes(root->begin(), root->end()),
                      Bytes(sig->begin(), sig->end())});
    }
  }();
  (*st)->reset();
  if (!rows) return unexpected(rows.error());
  std::vector<blob::DeliveryReceipt> out;
  out.reserve(raws.size());
  // One receipt that cannot be rebuilt fails the whole listing. The subscriber text is moved out
  // of `raws`, which is not read again afterwards.
  for (auto& raw : raws) {
    auto rc = stream::receipt_from_row(stream_id, std::move(raw.subscriber), raw.epoch, raw.k, raw.root,
                                       raw.signature);
    if (!rc) return unexpected(rc.error());
    out.push_back(std::move(*rc));
  }
  return out;
}

}  // namespace orvim::persist::store::sqlite
