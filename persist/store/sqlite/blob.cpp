// The SQLite blob store (blob.hpp).
//
// Reads: every read that finds a row counts an access of it, in the same
// transaction as the read; a count the database refuses to write (a full
// disk) is dropped and the read answered all the same (record_access_and_commit).
//
// Range reads: the header read finds the row; the range is then checked
// against the row's size (start at or past the size: not satisfiable; the end
// is clamped to size - 1). An inline blob is read whole (it is at most the
// inline cap) and hashed against its address before it is cut; a chunked
// blob's manifest is read and walked by the shared chunk walk (store.cpp).
#include "persist/store/sqlite/blob.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "persist/blob/access_record.hpp"
#include "persist/blob/holding_rule.hpp"
#include "persist/blob/holdings.hpp"
#include "persist/store/sqlite/blob_scope.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using blob::BlobBody;
using blob::BlobError;

constexpr std::int64_t kHolderWindowSeconds = 86'400;

// within_window: asserted strictly later than now minus the window.
bool within_window(UtcTime asserted, UtcTime now) {
  return UtcTime{asserted.seconds + kHolderWindowSeconds, asserted.nanos} > now;
}

ByteSpan span(const Digest& d) { return ByteSpan(d.data(), d.size()); }
std::string hex(const Digest& d) { return hex_encode(span(d)); }

BlobError backend(std::string_view ctx, const SqliteError& e) { return BlobError::backend(with_context(ctx, e)); }

constexpr std::string_view kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (sha256) DO NOTHING";

Result<std::int64_t, SqliteError> insert_blob_row(Connection& c, ByteSpan sha, const blob::RowBody& r,
                                                  const std::optional<std::string>& media_type,
                                                  const std::string& now) {
  return c.execute(kInsertBlob, sha, r.kind, r.inline_bytes, r.external_ref, r.size, media_type, now);
}

// Constraint failures are told apart by SQLite's extended result codes.
BlobError map_put_tx_error(const SqliteError& e) {
  const std::string& text = e.message;
  if (e.is_foreign_key())
    return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + text);
  if (e.code == SQLITE_CONSTRAINT_PRIMARYKEY || e.code == SQLITE_CONSTRAINT_UNIQUE)
    return BlobError::attestation_emission_failed("attestation_id collision: " + text);
  return BlobError::backend("put_blob tx: " + text);
}

// Body of a row by its kind (the reading table).
// The get_blob row: storage_kind (text), bytes_inline (blob or NULL),
// external_ref (text or NULL), size_bytes (integer), media_type (text or
// NULL), all read before the body is built; a column of another storage
// class is the row error "get_blob: {}".
BlobResult<BlobBody> row_body(const Statement& st) {
  const ColumnReader cols(st);
  const auto failed = [](const std::string& e) { return unexpected(BlobError::backend("get_blob: " + e)); };
  auto kind = cols.text_pos(0);
  if (!kind) return failed(kind.error());
  auto bytes = cols.opt_blob_pos(1);
  if (!bytes) return failed(bytes.error());
  auto ref_text = cols.opt_text_pos(2);
  if (!ref_text) return failed(ref_text.error());
  auto size = cols.integer_pos(3);
  if (!size) return failed(size.error());
  auto media = cols.opt_text_pos(4);
  if (!media) return failed(media.error());
  const std::span<const std::uint8_t> body = bytes->value_or(std::span<const std::uint8_t>());
  if (*kind == "inline") return BlobBody::inline_bytes(Bytes(body.begin(), body.end()));
  if (*kind == "chunk_dag") {
    auto m = blob::parse_chunk_dag_manifest(body);
    if (!m) return unexpected(m.error());
    return BlobBody::chunk_dag(std::move(*m));
  }
  blob::ExternalRef ref;
  ref.uri = ref_text->value_or(std::string());
  ref.size_bytes = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
  ref.media_type = std::move(*media);
  return BlobBody::external(std::move(ref));
}

constexpr std::string_view kCountAccess =
    "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1";

// record_access_and_commit: counts one access of the row `sha` at `now` and
// commits the read transaction `tx`. When either step fails (a full disk, a
// write lock held by another process) the transaction is rolled back, the
// access with it, and the failure is only reported (blob/access_record.hpp):
// what the transaction read stands, and the read is answered.
void record_access_and_commit(Connection& c, Transaction& tx, ByteSpan sha, const std::string& now,
                              std::string_view operation) {
  auto counted = c.execute(kCountAccess, sha, now);
  if (!counted) {
    tx.rollback();
    blob::note_access_record_dropped(operation, with_context(operation, counted.error()));
    return;
  }
  if (auto cm = tx.commit(); !cm) {
    blob::note_access_record_dropped(operation, with_context(operation, cm.error()));
    return;
  }
  blob::note_access_record_written();
}

struct HoldRow {
  std::string id, key;
  std::string envelope;
  std::string asserted_at;
};

// A holding row's columns by name, each UTF-8 TEXT: the attester only when
// the statement is not already about one, the assertion time only when the
// read judges it. A damaged row fails the read with the row error as the
// failure's text.
Result<HoldRow, SqliteError> hold_row(const Statement& st, bool with_key, bool with_time) {
  const ColumnReader cols(st);
  HoldRow r;
  std::pair<std::string*, const char*> wanted[] = {{&r.id, "attestation_id"},
                                                   {with_key ? &r.key : nullptr, "attesting_key_id"},
                                                   {&r.envelope, "attestation_envelope"},
                                                   {with_time ? &r.asserted_at : nullptr, "asserted_at"}};
  for (auto [field, column] : wanted) {
    if (field == nullptr) continue;
    auto t = cols.text(column);
    if (!t) return unexpected(SqliteError{0, std::move(t.error())});
    *field = std::move(*t);
  }
  return r;
}

// holders_of: the live holders of `sha256`; with `window_now`, only those
// asserted within the window before it. `stored_only` answers [] when the
// blob has no row here.
Result<std::vector<std::string>, SqliteError> holders_of(Connection& c, const Digest& sha256, bool stored_only,
                                                         std::optional<UtcTime> window_now) {
  std::vector<std::string> out;
  auto probe = c.prepare_cached("SELECT 1 FROM federation_blobs WHERE sha256 = ?1");
  if (!probe) return unexpected(probe.error());
  if (auto b = (*probe)->bind_all(span(sha256)); !b) return unexpected(b.error());
  auto found = (*probe)->step();
  if (!found) return unexpected(found.error());
  const bool stored = *found;
  (*probe)->reset();
  if (stored_only && !stored) return out;
  std::vector<HoldRow> rows;
  {
    // Live holdings only: the withdrawal rule is the one both back ends
    // share (holding_rule.hpp).
    static const std::string sql =
        "SELECT h.attestation_id, h.attesting_key_id, h.attestation_envelope, h.asserted_at FROM "
        "federation_attestations AS h WHERE h.attestation_type = ?1 AND " +
        blob::not_withdrawn_condition(blob::SqlDialect::Sqlite, "h", "?2");
    auto st = c.prepare_cached(sql);
    if (!st) return unexpected(st.error());
    if (auto b = (*st)->bind_all(blob::holds_bytes_attestation_type(span(sha256)), blob::kWithdrawsType); !b) {
      return unexpected(b.error());
    }
    for (;;) {
      auto row = (*st)->step();
      if (!row) return unexpected(row.error());
      if (!*row) break;
      auto held = hold_row(**st, true, window_now.has_value());
      if (!held) return unexpected(held.error());
      rows.push_back(std::move(*held));
    }
  }
  const std::string h = hex(sha256);
  for (const auto& r : rows) {
    auto env = json::parse(r.envelope);
    if (!env || !blob::names_blob(*env, h)) continue;
    if (window_now) {
      auto at = parse_column_time(r.asserted_at);
      if (!at) continue;
      if (!stored && !within_window(*at, *window_now)) continue;
    }
    if (std::find(out.begin(), out.end(), r.key) == out.end()) out.push_back(r.key);
  }
  return out;
}

}  // namespace

BlobResult<void> SqliteBlobStore::put_blob(const Digest& sha256, const BlobBody& body,
                                           const std::optional<std::string>& media_type,
                                           const PutBlobAttestation& att) {
  auto row = admit_holding(sha256, body, att, "INTEGER");
  if (!row) return unexpected(row.error());
  const federation::Attestation a = holding_record(sha256, att);
  const Bytes content_hash = hex_decode(att.original_content_hash_hex).value_or(Bytes{});
  const std::string envelope_text = holds_bytes_envelope_bytes(sha256);
  const std::string asserted = format_column_time(att.scrub_timestamp);
  const std::string now = format_column_time(utc_now());

  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(map_put_tx_error(tx.error()));
  if (auto r = insert_blob_row(*c, span(sha256), *row, media_type, now); !r) return unexpected(map_put_tx_error(r.error()));
  auto ins = c->execute(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
      "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      a.attestation_id, a.attesting_key_id, a.attested_key_id, a.attestation_type, std::nullopt, asserted,
      std::nullopt, envelope_text, ByteSpan(content_hash), a.scrub_signature_classical, a.scrub_signature_pqc,
      a.scrub_key_id, asserted, std::nullopt, a.persist_row_hash);
  if (!ins) return unexpected(map_put_tx_error(ins.error()));
  if (auto cm = tx->commit(); !cm) return unexpected(map_put_tx_error(cm.error()));
  return {};
}

BlobResult<void> SqliteBlobStore::store_blob_local(const Digest& sha256, const BlobBody& body,
                                                   const std::optional<std::string>& media_type) {
  auto row = blob::check_body("store_blob_local", sha256, body, inline_cap_, "INTEGER");
  if (!row) return unexpected(row.error());
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  if (auto r = insert_blob_row(*c, span(sha256), *row, media_type, now); !r)
    return unexpected(backend("store_blob_local", r.error()));
  return {};
}

BlobResult<std::optional<BlobBody>> SqliteBlobStore::get_blob(const Digest& sha256) {
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("get_blob", tx.error()));
  auto st = c->prepare_cached(
      "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM federation_blobs WHERE sha256 = "
      "?1");
  if (!st) return unexpected(backend("get_blob", st.error()));
  if (auto b = (*st)->bind_all(span(sha256)); !b) return unexpected(backend("get_blob", b.error()));
  auto found = (*st)->step();
  if (!found) return unexpected(backend("get_blob", found.error()));
  if (!*found) {
    if (auto cm = tx->commit(); !cm) return unexpected(backend("get_blob", cm.error()));
    return std::optional<BlobBody>();
  }
  auto body = row_body(**st);
  (*st)->reset();
  record_access_and_commit(*c, *tx, span(sha256), now, "get_blob");
  if (!body) return unexpected(body.error());
  // Bytes that no longer hash to their address are damaged: never hand them out.
  if (const Bytes* b = body->as_inline())
    if (auto h = blob::verify_content_sha256(span(sha256), *b); !h) return unexpected(h.error());
  return std::optional<BlobBody>(std::move(*body));
}

BlobResult<bool> SqliteBlobStore::has_blob(const Digest& sha256) {
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("has_blob", tx.error()));
  auto st = c->prepare_cached("SELECT COUNT(*) FROM federation_blobs WHERE sha256 = ?1");
  if (!st) return unexpected(backend("has_blob", st.error()));
  if (auto b = (*st)->bind_all(span(sha256)); !b) return unexpected(backend("has_blob", b.error()));
  auto row = (*st)->step();
  if (!row) return unexpected(backend("has_blob", row.error()));
  const bool present = *row && (*st)->column_int64(0) > 0;
  (*st)->reset();
  if (present) {
    record_access_and_commit(*c, *tx, span(sha256), now, "has_blob");
  } else if (auto cm = tx->commit(); !cm) {
    return unexpected(backend("has_blob", cm.error()));
  }
  return present;
}

BlobResult<bool> SqliteBlobStore::delete_blob(const Digest& sha256) {
  auto c = conn_->lock();
  auto d = c->execute("DELETE FROM federation_blobs WHERE sha256 = ?1", span(sha256));
  if (!d) return unexpected(backend("delete_blob", d.error()));
  return *d != 0;
}

BlobResult<bool> SqliteBlobStore::chunk_in_stored_manifest(const Digest& chunk) {
  const std::string entry = "\"sha\":\"" + hex_encode(span(chunk)) + "\"";
  auto c = conn_->lock();
  auto st = c->prepare(
      "SELECT 1 FROM federation_blobs WHERE storage_kind = 'chunk_dag' AND sha256 <> ?1 AND "
      "instr(bytes_inline, CAST(?2 AS BLOB)) > 0 LIMIT 1");
  if (!st) return unexpected(backend("chunk_in_stored_manifest", st.error()));
  if (auto b = st->bind_all(span(chunk), entry); !b) return unexpected(backend("chunk_in_stored_manifest", b.error()));
  auto row = st->step();
  if (!row) return unexpected(backend("chunk_in_stored_manifest", row.error()));
  return *row;
}

BlobResult<std::optional<BlobRange>> SqliteBlobStore::get_blob_range(const Digest& sha256, std::uint64_t start,
                                                                     std::uint64_t end_inclusive) {
  if (start > end_inclusive) return unexpected(BlobError::invalid_argument("range_start > range_end"));
  const std::string now = format_column_time(utc_now());
  std::string kind;
  std::uint64_t size = 0;
  std::optional<std::string> external_ref, media_type;
  Bytes slice;
  {
    auto c = conn_->lock();
    auto tx = c->begin();
    if (!tx) return unexpected(backend("get_blob_range", tx.error()));
    {
      auto st = c->prepare_cached(
          "SELECT storage_kind, size_bytes, external_ref, media_type FROM federation_blobs WHERE sha256 = ?1");
      if (!st) return unexpected(backend("get_blob_range", st.error()));
      if (auto b = (*st)->bind_all(span(sha256)); !b) return unexpected(backend("get_blob_range", b.error()));
      auto found = (*st)->step();
      if (!found) return unexpected(backend("get_blob_range", found.error()));
      if (!*found) return std::optional<BlobRange>();  // the guard rolls back
      const ColumnReader cols(**st);
      const auto failed = [](const std::string& e) { return unexpected(BlobError::backend("get_blob_range: " + e)); };
      auto k = cols.text_pos(0);
      if (!k) return failed(k.error());
      auto s = cols.integer_pos(1);
      if (!s) return failed(s.error());
      auto r = cols.opt_text_pos(2);
      if (!r) return failed(r.error());
      auto m = cols.opt_text_pos(3);
      if (!m) return failed(m.error());
      kind = std::move(*k);
      size = *s < 0 ? 0 : static_cast<std::uint64_t>(*s);
      external_ref = std::move(*r);
      media_type = std::move(*m);
    }
    if (start < size && (kind == "inline" || kind == "chunk_dag")) {
      // The whole inline row is read (at most the inline cap) so that its
      // hash can be checked against the address before any slice leaves.
      auto st = c->prepare_cached("SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1");
      if (!st) return unexpected(backend("get_blob_range", st.error()));
      auto b = (*st)->bind_all(span(sha256));
      if (!b) return unexpected(backend("get_blob_range", b.error()));
      auto found = (*st)->step();
      if (!found) return unexpected(backend("get_blob_range", found.error()));
      if (*found) {
        // The body is a blob, as get_blob reads it: text here is the row's
        // failure (and takes the access with it), never bytes to hash or walk.
        auto bytes = ColumnReader(**st).blob_pos(0);
        if (!bytes) {
          (*st)->reset();
          return unexpected(BlobError::backend("get_blob_range: " + bytes.error()));
        }
        slice.assign(bytes->begin(), bytes->end());
      }
    }
    // Everything is read before the access is counted, so that a count
    // the disk refuses takes nothing read with it.
    record_access_and_commit(*c, *tx, span(sha256), now, "get_blob_range");
  }
  if (start >= size) return unexpected(BlobError{blob::BlobErrorKind::RangeNotSatisfiable, {}, {}, start, size});
  const std::uint64_t end = std::min(end_inclusive, size - 1);
  if (kind == "inline") {
    if (auto h = blob::verify_content_sha256(span(sha256), slice); !h) return unexpected(h.error());
    if (slice.size() < end + 1)
      return unexpected(BlobError::backend("get_blob_range: inline row holds " + std::to_string(slice.size()) +
                                           " bytes but its size is " + std::to_string(size)));
    return std::optional<BlobRange>(BlobRange(Bytes(slice.begin() + static_cast<std::ptrdiff_t>(start),
                                                    slice.begin() + static_cast<std::ptrdiff_t>(end + 1))));
  }
  if (kind != "chunk_dag")
    return std::optional<BlobRange>(BlobRange(ExternalRange{external_ref.value_or(""), start, end, media_type}));

  auto m = blob::parse_chunk_dag_manifest(slice);
  if (!m) return unexpected(m.error());
  auto out = walk_chunks(*m, start, end);
  if (!out) return unexpected(out.error());
  return std::optional<BlobRange>(BlobRange(std::move(*out)));
}

BlobResult<std::vector<std::string>> SqliteBlobStore::list_holders(const Digest& sha256, UtcTime now) {
  auto c = conn_->lock();
  auto r = holders_of(*c, sha256, false, now);
  if (!r) return unexpected(backend("list_holders", r.error()));
  return std::move(*r);
}

BlobResult<std::vector<std::string>> SqliteBlobStore::list_local_holders(const Digest& sha256) {
  auto c = conn_->lock();
  auto r = holders_of(*c, sha256, true, std::nullopt);
  if (!r) return unexpected(backend("list_local_holders", r.error()));
  return std::move(*r);
}

BlobResult<std::vector<Digest>> SqliteBlobStore::list_held_by(const std::string& attesting_key_id, UtcTime now) {
  auto c = conn_->lock();
  std::vector<HoldRow> rows;
  {
    static const std::string sql =
        "SELECT h.attestation_id, h.attestation_envelope, h.asserted_at FROM federation_attestations AS h WHERE "
        "h.attesting_key_id = ?1 AND h.attestation_type LIKE ?2 AND " +
        blob::not_withdrawn_condition(blob::SqlDialect::Sqlite, "h", "?3");
    auto st = c->prepare_cached(sql);
    if (!st) return unexpected(backend("list_held_by", st.error()));
    if (auto b = (*st)->bind_all(attesting_key_id, std::string(blob::kHoldsBytesTypePrefix) + "%", blob::kWithdrawsType);
        !b)
      return unexpected(backend("list_held_by", b.error()));
    for (;;) {
      auto row = (*st)->step();
      if (!row) return unexpected(backend("list_held_by", row.error()));
      if (!*row) break;
      auto held = hold_row(**st, false, true);
      if (!held) return unexpected(backend("list_held_by", held.error()));
      held->key = attesting_key_id;
      rows.push_back(std::move(*held));
    }
  }
  std::vector<Digest> out;
  for (const auto& r : rows) {
    auto env = json::parse(r.envelope);
    if (!env) continue;
    auto d = blob::first_evidence_digest(*env);
    if (!d) continue;
    auto at = parse_column_time(r.asserted_at);
    if (!at || !within_window(*at, now)) continue;
    if (std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(*d);
  }
  return out;
}

BlobResult<Digest> SqliteBlobStore::put_blob_chunks(const blob::ChunkManifest& manifest,
                                                    const std::vector<blob::ChunkBody>& bodies) {
  auto rows = blob::build_chunk_dag_manifest(manifest, bodies, inline_cap_);
  if (!rows) return unexpected(rows.error());
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_blob_chunks tx", tx.error()));
  for (const auto& r : *rows) {
    std::optional<ByteSpan> bytes;
    if (r.bytes_inline) bytes = ByteSpan(*r.bytes_inline);
    blob::RowBody body{r.storage_kind, bytes, r.external_ref, r.size_bytes};
    if (auto ins = insert_blob_row(*c, span(r.sha256), body, std::nullopt, now); !ins)
      return unexpected(backend("put_blob_chunks tx", ins.error()));
  }
  if (auto cm = tx->commit(); !cm) return unexpected(backend("put_blob_chunks tx", cm.error()));
  return rows->back().sha256;
}

BlobResult<void> SqliteBlobStore::put_scope_blob(const std::array<std::uint8_t, 32>& record_id,
                                                 std::uint16_t symbol_index,
                                                 const std::array<std::uint8_t, blob::kScopeNonceLen>& nonce,
                                                 ByteSpan ciphertext,
                                                 const std::array<std::uint8_t, blob::kScopeTagLen>& tag,
                                                 std::uint64_t epoch) {
  return sqlite::put_scope_blob(*conn_, record_id, symbol_index, nonce, ciphertext, tag, epoch);
}

BlobResult<std::optional<blob::ScopeBlob>> SqliteBlobStore::get_scope_blob(const std::array<std::uint8_t, 32>& record_id,
                                                                           std::uint16_t symbol_index) {
  return sqlite::get_scope_blob(*conn_, record_id, symbol_index);
}

}  // namespace orvim::persist::store::sqlite
