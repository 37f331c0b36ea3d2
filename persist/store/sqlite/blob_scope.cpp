// Scope symbols (blob_scope.hpp).
#include "persist/store/sqlite/blob_scope.hpp"

#include <algorithm>

#include "persist/blob/chunk_manifest.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {

using blob::BlobError;

Result<void, BlobError> put_scope_blob(GuardedConnection& conn, const std::array<std::uint8_t, 32>& record_id,
                                       std::uint16_t symbol_index,
                                       const std::array<std::uint8_t, kScopeNonceLen>& nonce, ByteSpan ciphertext,
                                       const std::array<std::uint8_t, kScopeTagLen>& tag, std::uint64_t epoch) {
  if (epoch > blob::kI64Max)
    return unexpected(
        BlobError::invalid_argument("group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is INTEGER"));
  const std::string now = format_column_time(utc_now());
  auto c = conn.lock();
  auto r = c->execute(
      "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, "
      "admitted_at, last_accessed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (record_id, symbol_index) "
      "DO NOTHING",
      ByteSpan(record_id), static_cast<std::int64_t>(symbol_index), ByteSpan(nonce), ciphertext, ByteSpan(tag),
      static_cast<std::int64_t>(epoch), now);
  if (!r) return unexpected(BlobError::backend(with_context("put_scope_blob", r.error())));
  return {};
}

Result<std::optional<ScopeBlob>, BlobError> get_scope_blob(GuardedConnection& conn,
                                                           const std::array<std::uint8_t, 32>& record_id,
                                                           std::uint16_t symbol_index) {
  const std::string now = format_column_time(utc_now());
  auto c = conn.lock();
  const auto idx = static_cast<std::int64_t>(symbol_index);
  if (auto u = c->execute(
          "UPDATE federation_scope_blobs SET last_accessed_at = ?3 WHERE record_id = ?1 AND symbol_index = ?2",
          ByteSpan(record_id), idx, now);
      !u)
    return unexpected(BlobError::backend(with_context("get_scope_blob", u.error())));
  auto st = c->prepare_cached(
      "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM federation_scope_blobs WHERE record_id = ?1 "
      "AND symbol_index = ?2");
  if (!st) return unexpected(BlobError::backend(with_context("get_scope_blob", st.error())));
  if (auto b = (*st)->bind_all(ByteSpan(record_id), idx); !b)
    return unexpected(BlobError::backend(with_context("get_scope_blob", b.error())));
  auto row = (*st)->step();
  if (!row) return unexpected(BlobError::backend(with_context("get_scope_blob", row.error())));
  if (!*row) return std::optional<ScopeBlob>();
  ScopeBlob out;
  const std::int64_t stored_idx = (*st)->column_int64(0);
  if (stored_idx < 0 || stored_idx > 65535)
    return unexpected(
        BlobError::backend("federation_scope_blobs.symbol_index out of u16 range: " + std::to_string(stored_idx)));
  out.symbol_index = static_cast<std::uint16_t>(stored_idx);
  const auto nonce = (*st)->column_blob(1);
  if (nonce.size() != kScopeNonceLen)
    return unexpected(BlobError::backend("federation_scope_blobs.nonce is " + std::to_string(nonce.size()) +
                                         " bytes, expected 24"));
  std::copy(nonce.begin(), nonce.end(), out.nonce.begin());
  const auto ct = (*st)->column_blob(2);
  out.ciphertext.assign(ct.begin(), ct.end());
  const auto tag = (*st)->column_blob(3);
  if (tag.size() != kScopeTagLen)
    return unexpected(BlobError::backend("federation_scope_blobs.tag is " + std::to_string(tag.size()) +
                                         " bytes, expected 16"));
  std::copy(tag.begin(), tag.end(), out.tag.begin());
  const std::int64_t epoch = (*st)->column_int64(4);
  out.group_dek_epoch = epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch);
  return std::optional<ScopeBlob>(std::move(out));
}

}  // namespace orvim::persist::store::sqlite
