// Scope symbols: caller-sealed symbols of scope-encrypted records, kept by
// (record_id, symbol_index). The store never opens a seal; it keeps nonce
// (24 bytes), ciphertext and tag (16 bytes) verbatim with the community key
// epoch. Sealing (scope_seal.hpp) is the producer's side.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "persist/blob/error.hpp"

namespace orvim::persist::blob {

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

// scope_blob_from_row: a stored row's columns as a ScopeBlob, with the
// checks of both back ends, in this order:
// "federation_scope_blobs.symbol_index out of u16 range: {}",
// "federation_scope_blobs.nonce is {} bytes, expected 24",
// "federation_scope_blobs.tag is {} bytes, expected 16"; a negative epoch
// reads as 0.
Result<ScopeBlob, BlobError> scope_blob_from_row(std::int64_t symbol_index, ByteSpan nonce, ByteSpan ciphertext,
                                                 ByteSpan tag, std::int64_t epoch);
// Its three checks one by one, for a reader that checks each column as it
// reads it.
Result<void, BlobError> check_scope_symbol_index(std::int64_t symbol_index);
Result<void, BlobError> check_scope_nonce(ByteSpan nonce);
Result<void, BlobError> check_scope_tag(ByteSpan tag);

}  // namespace orvim::persist::blob

namespace orvim::json {

template <>
struct RecordTraits<persist::blob::GroupDekRef> {
  using W = persist::blob::GroupDekRef;
  static constexpr std::string_view name = "GroupDekRef";
  static constexpr auto fields = std::tuple{
      field::required("community_key_id", &W::community_key_id),
      field::required("epoch", &W::epoch),
  };
};

}  // namespace orvim::json
