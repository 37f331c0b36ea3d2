// Scope symbols: caller-sealed symbols of scope-encrypted records, kept in
// `federation_scope_blobs` by (record_id, symbol_index). The store never
// opens a seal; it keeps nonce (24 bytes), ciphertext and tag (16 bytes)
// verbatim with the community key epoch, and the first write of a key wins.
// Reads refresh `last_accessed_at`, the least-recently-used signal.
//
// Sealing (scope_seal.hpp in persist/blob) is the producer's side; it draws a
// fresh nonce per seal and binds the record id and symbol index as
// associated data, so a symbol moved to another scope or slot fails to open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/blob/error.hpp"
#include "persist/blob/scope_blob.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

using blob::GroupDekRef;
using blob::kScopeNonceLen;
using blob::kScopeTagLen;
using blob::ScopeBlob;

// put_scope_blob: refuses an epoch above i64 ("group_dek_epoch exceeds i64 —
// federation_scope_blobs.group_dek_epoch is INTEGER"); back-end failure
// "put_scope_blob: {}".
Result<void, blob::BlobError> put_scope_blob(GuardedConnection& conn, const std::array<std::uint8_t, 32>& record_id,
                                             std::uint16_t symbol_index,
                                             const std::array<std::uint8_t, kScopeNonceLen>& nonce,
                                             ByteSpan ciphertext, const std::array<std::uint8_t, kScopeTagLen>& tag,
                                             std::uint64_t epoch);

// get_scope_blob: the symbol (refreshing its access stamp) or nullopt.
// Damaged rows: "federation_scope_blobs.symbol_index out of u16 range: {}",
// "federation_scope_blobs.nonce is {} bytes, expected 24",
// "federation_scope_blobs.tag is {} bytes, expected 16"; statement failures
// "get_scope_blob: {}".
Result<std::optional<ScopeBlob>, blob::BlobError> get_scope_blob(GuardedConnection& conn,
                                                                 const std::array<std::uint8_t, 32>& record_id,
                                                                 std::uint16_t symbol_index);

}  // namespace orvim::persist::store::sqlite
