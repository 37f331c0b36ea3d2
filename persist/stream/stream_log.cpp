/*
 * Turns an ordered list of chunk hashes into a Merkle log, derives roots and proofs from it, and
 * lays out the bytes a delivery receipt signs. build_stream_log is the common base: the root and
 * both proofs build their levels through it and keep no state between calls. Callers must pass the
 * hashes in log order, since another order gives another root. The small byte writers append to
 * one buffer, so the order of their calls is the signed format.
 */
#include "persist/stream/stream_log.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvim::persist::stream {
namespace {

constexpr std::string_view kLogPrefix = "stream:";
constexpr std::string_view kReceiptTag = "orvim-delivery-receipt/v1";

void put_raw(Bytes& out, const void* data, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  // An empty text may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(out.data() + at, data, n);
}

// `width` must be at most 8, the size of the buffer. Shifting makes the result independent of the
// host's byte order: 258 at width 4 gives 02 01 00 00.
void put_le(Bytes& out, std::uint64_t v, std::size_t width) {
  std::uint8_t buf[8];
  for (std::size_t i = 0; i < width; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
  put_raw(out, buf, width);
}

// The length prefix keeps neighbouring texts apart, so "ab" then "c" differs from "a" then "bc".
// The length is capped because put_le keeps only the low bytes: 2^32 would be written as 0.
void put_text(Bytes& out, std::string_view s) {
  const std::uint64_t len = s.size() > std::numeric_limits<std::uint32_t>::max()
                                ? std::numeric_limits<std::uint32_t>::max()
                                : s.size();
  put_le(out, len, 4);
  put_raw(out, s.data(), s.size());
}

}  // namespace

Result<std::string_view, blob::BlobError> parse_stream_log_id(std::string_view log_id) {
  if (!log_id.starts_with(kLogPrefix))
    return unexpected(blob::BlobError::invalid_argument("put_stream_sth: log_id " + std::string(log_id) +
                                                        " is not a stream log (expected `stream:<id>`)"));
  if (log_id.size() == kLogPrefix.size())
    return unexpected(blob::BlobError::invalid_argument("put_stream_sth: empty stream_id in log_id"));
  // The result is a view into `log_id` and lives only as long as that text. Only the leading
  // prefix is removed, so "stream:a:b" gives "a:b".
  return log_id.substr(kLogPrefix.size());
}

// Built level by level (one hash per node, about 2n in all) rather than by
// appending leaf after leaf, which rehashes the rightmost path each time. The
// levels are the same: pairs hashed left to right, an odd last node carried up.
orvim::verify::TreeLevels build_stream_log(const std::vector<Hash32>& hashes, std::uint64_t n) {
  orvim::verify::TreeLevels levels;
  // A count beyond the list is clamped without an error, so callers compare sizes first. For zero
  // there are no levels at all, and the loop below needs at least one.
  n = std::min<std::uint64_t>(n, hashes.size());
  if (n == 0) return levels;
  std::vector<Hash32> level;
  level.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    level.push_back(orvim::verify::log_leaf_hash(ByteSpan(hashes[i].data(), hashes[i].size())));
  levels.push_back(std::move(level));
  while (levels.back().size() > 1) {
    // `below` refers into `levels`, so the new level is built apart and pushed last, as the push
    // may move the elements. Five leaves give levels of 5, 3, 2 and 1 nodes; the fifth leaf is
    // carried up twice and joined at the top.
    const auto& below = levels.back();
    std::vector<Hash32> up;
    up.reserve((below.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < below.size(); i += 2)
      up.push_back(orvim::verify::log_node_hash(below[i], below[i + 1]));
    if (below.size() % 2 == 1) up.push_back(below.back());
    levels.push_back(std::move(up));
  }
  return levels;
}

Hash32 stream_root(const std::vector<Hash32>& hashes, std::uint64_t n) {
  return orvim::verify::tree_root(build_stream_log(hashes, n));
}

std::optional<orvim::verify::MerkleProof> stream_log_inclusion_proof(const std::vector<Hash32>& hashes,
                                                              std::uint64_t leaf_index, std::uint64_t tree_size) {
  // The second test also refuses a tree_size of 0, so levels[0] exists below.
  if (hashes.size() < tree_size || leaf_index >= tree_size) return std::nullopt;
  const auto levels = build_stream_log(hashes, tree_size);
  orvim::verify::MerkleProof p;
  p.entry_index = leaf_index;
  p.leaf_hash = levels[0][leaf_index];
  p.siblings = orvim::verify::inclusion_path(levels, leaf_index);
  p.root = orvim::verify::tree_root(levels);
  return p;
}

Result<std::optional<orvim::verify::ConsistencyProof>, blob::BlobError> stream_log_consistency_proof(
    const std::vector<Hash32>& hashes, std::uint64_t from_size, std::uint64_t to_size) {
  // This comes before the range check, so with 5 hashes the range 0 to 9 gives an empty optional,
  // while 0 to 5 is an error.
  if (hashes.size() < to_size) return std::optional<orvim::verify::ConsistencyProof>{};
  if (from_size == 0 || from_size > to_size)
    return unexpected(blob::BlobError::backend(
        "stream consistency_proof: invalid consistency-proof range: from=" + std::to_string(from_size) +
        " to=" + std::to_string(to_size) + " (tree_size=" + std::to_string(to_size) + ")"));
  orvim::verify::ConsistencyProof p;
  p.old_tree_size = from_size;
  p.new_tree_size = to_size;
  // Equal sizes give a proof with no hashes, since both heads describe the same tree.
  if (from_size < to_size) {
    const auto levels = build_stream_log(hashes, to_size);
    orvim::verify::build_consistency_proof(from_size, 0, to_size, true, levels, p.proof_hashes);
  }
  return std::optional<orvim::verify::ConsistencyProof>{std::move(p)};
}

Bytes receipt_signing_bytes(const blob::DeliveryReceipt& r) {
  Bytes out;
  // 81 is the 25-byte tag, two 4-byte lengths, epoch (8), root (32) and k (8).
  out.reserve(81 + r.subscriber_key_id.size() + r.stream_id.size());
  put_raw(out, kReceiptTag.data(), kReceiptTag.size());
  put_text(out, r.subscriber_key_id);
  put_text(out, r.stream_id);
  put_le(out, r.epoch, 8);
  put_raw(out, r.chunk_root.data(), r.chunk_root.size());
  put_le(out, r.k, 8);
  return out;
}

}  // namespace orvim::persist::stream
