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
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "persist/blob/error.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

inline constexpr std::size_t kScopeNonceLen = 24;
inline constexpr std::size_t kScopeTagLen = 16;

// The reference to the community key a symbol was sealed under, as hosts
// send it ({"community_key_id": str, "epoch": u64}); only the epoch is stored.
struct GroupDekRef {
  std::string community_key_id;
  std::uint64_t epoch = 0;
};

struct ScopeBlob {
  std::uint16_t symbol_index = 0;
  std::array<std::uint8_t, kScopeNonceLen> nonce{};
  Bytes ciphertext;
  std::array<std::uint8_t, kScopeTagLen> tag{};
  std::uint64_t group_dek_epoch = 0;
};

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

namespace orvim::json {

template <>
struct RecordTraits<persist::store::sqlite::GroupDekRef> {
  using W = persist::store::sqlite::GroupDekRef;
  static constexpr std::string_view name = "GroupDekRef";
  static constexpr auto fields = std::tuple{
      field::required("community_key_id", &W::community_key_id),
      field::required("epoch", &W::epoch),
  };
};

}  // namespace orvim::json
