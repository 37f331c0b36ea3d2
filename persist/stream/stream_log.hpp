// A live stream as an RFC 6962 log over its chunk hashes (in position order),
// rebuilt per call from the stored hashes: roots, inclusion and consistency
// proofs, the stream log id, and the bytes a subscriber signs in a delivery
// receipt.
//
// Leaves are the 32-byte chunk hashes themselves: leaf = SHA-256(0x00 || h),
// node = SHA-256(0x01 || left || right); an empty log's root is 32 zero bytes.
//
// receipt_signing_bytes, integers little-endian (81 + both text lengths):
//   "orvim-delivery-receipt/v1" (25) | u32 len + subscriber_key_id |
//   u32 len + stream_id | epoch u64 | chunk_root (32) | k u64
// A text longer than u32 writes the length 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-verify-core/signed_tree_head.hpp"
#include "persist/blob/error.hpp"
#include "persist/blob/stream_records.hpp"

namespace orvim::persist::stream {

using orvim::verify::Hash32;

// parse_stream_log_id: the stream id after "stream:". Refusals
// (blob_invalid_argument): "put_stream_sth: log_id {} is not a stream log
// (expected `stream:<id>`)", "put_stream_sth: empty stream_id in log_id".
Result<std::string_view, blob::BlobError> parse_stream_log_id(std::string_view log_id);

// The levels of the log over the first `n` hashes (n <= hashes.size()).
orvim::verify::TreeLevels build_stream_log(const std::vector<Hash32>& hashes, std::uint64_t n);

// stream_root: the root of the first n hashes.
Hash32 stream_root(const std::vector<Hash32>& hashes, std::uint64_t n);

// stream_log_inclusion_proof: nullopt when fewer than tree_size hashes or
// leaf_index >= tree_size.
std::optional<orvim::verify::MerkleProof> stream_log_inclusion_proof(const std::vector<Hash32>& hashes,
                                                              std::uint64_t leaf_index, std::uint64_t tree_size);

// stream_log_consistency_proof: nullopt when fewer than to_size hashes;
// blob_backend "stream consistency_proof: invalid consistency-proof range:
// from={} to={} (tree_size={})" unless 1 <= from <= to.
Result<std::optional<orvim::verify::ConsistencyProof>, blob::BlobError> stream_log_consistency_proof(
    const std::vector<Hash32>& hashes, std::uint64_t from_size, std::uint64_t to_size);

Bytes receipt_signing_bytes(const blob::DeliveryReceipt& r);

}  // namespace orvim::persist::stream
