// Scope symbols (blob_scope.hpp).
#include "persist/store/sqlite/blob_scope.hpp"

#include <algorithm>

#include "persist/blob/access_record.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {

using blob::BlobError;

// Stores one symbol under the pair (record_id, symbol_index). The first write wins: a second put
// of the same pair leaves the stored nonce, ciphertext, tag and epoch as they are and still
// returns success, so the result does not tell a caller whether a row was added.
Result<void, BlobError> put_scope_blob(GuardedConnection& conn, const std::array<std::uint8_t, 32>& record_id,
                                       std::uint16_t symbol_index,
                                       const std::array<std::uint8_t, kScopeNonceLen>& nonce, ByteSpan ciphertext,
                                       const std::array<std::uint8_t, kScopeTagLen>& tag, std::uint64_t epoch) {
  // The column holds a signed 64-bit integer, so the bound is checked before the cast below; an
  // epoch of 2^63 would otherwise be stored as a negative number.
  if (epoch > blob::kI64Max)
    return unexpected(
        BlobError::invalid_argument("group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is INTEGER"));
  const std::string now = format_column_time(utc_now());
  auto c = conn.lock();
  // ?7 is bound once and fills both admitted_at and last_accessed_at, so a new row starts with the
  // two times equal.
  auto r = c->execute(
      "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, "
      "admitted_at, last_accessed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (record_id, symbol_index) "
      "DO NOTHING",
      ByteSpan(record_id), static_cast<std::int64_t>(symbol_index), ByteSpan(nonce), ciphertext, ByteSpan(tag),
      static_cast<std::int64_t>(epoch), now);
  if (!r) return unexpected(BlobError::backend(with_context("put_scope_blob", r.error())));
  return {};
}

// Stamps the access first and reads second, both under one hold of the connection lock. A pair
// with no row passes through both steps and comes back as an empty optional, not as an error.
Result<std::optional<ScopeBlob>, BlobError> get_scope_blob(GuardedConnection& conn,
                                                           const std::array<std::uint8_t, 32>& record_id,
                                                           std::uint16_t symbol_index) {
  const std::string now = format_column_time(utc_now());
  auto c = conn.lock();
  const auto idx = static_cast<std::int64_t>(symbol_index);
  // The stamp is the read's access record: when it cannot be written (a full
  // disk), the read goes on without it (blob/access_record.hpp).
  if (auto u = c->execute(
          "UPDATE federation_scope_blobs SET last_accessed_at = ?3 WHERE record_id = ?1 AND symbol_index = ?2",
          ByteSpan(record_id), idx, now);
      !u) {
    // A failed write may or may not leave a transaction open, hence the conditional form; the
    // SELECT below then starts from a clean state.
    c->rollback_if_in_transaction();
    blob::note_access_record_dropped("get_scope_blob", with_context("get_scope_blob", u.error()));
  } else if (*u != 0) {
    // Zero changed rows means the pair is not stored, so no access is reported as written.
    blob::note_access_record_written();
  }
  auto st = c->prepare_cached(
      "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM federation_scope_blobs WHERE record_id = ?1 "
      "AND symbol_index = ?2");
  if (!st) return unexpected(BlobError::backend(with_context("get_scope_blob", st.error())));
  if (auto b = (*st)->bind_all(ByteSpan(record_id), idx); !b)
    return unexpected(BlobError::backend(with_context("get_scope_blob", b.error())));
  auto row = (*st)->step();
  if (!row) return unexpected(BlobError::backend(with_context("get_scope_blob", row.error())));
  if (!*row) return std::optional<ScopeBlob>();
  // Positions 0 integer, 1 to 3 blobs, 4 integer, each in its storage class;
  // the widths and lengths are checked once the row is read.
  const ColumnReader cols(**st);
  const auto failed = [](const std::string& e) { return unexpected(BlobError::backend("get_scope_blob: " + e)); };
  auto index = cols.integer_pos(0);
  if (!index) return failed(index.error());
  auto nonce = cols.blob_pos(1);
  if (!nonce) return failed(nonce.error());
  auto ciphertext = cols.blob_pos(2);
  if (!ciphertext) return failed(ciphertext.error());
  auto tag = cols.blob_pos(3);
  if (!tag) return failed(tag.error());
  auto epoch = cols.integer_pos(4);
  if (!epoch) return failed(epoch.error());
  // The row must stay current until this call has used the blob columns, since SQLite's column
  // memory lasts only until the next step or reset.
  auto out = blob::scope_blob_from_row(*index, *nonce, *ciphertext, *tag, *epoch);
  if (!out) return unexpected(out.error());
  return std::optional<ScopeBlob>(std::move(*out));
}

}  // namespace orvim::persist::store::sqlite
