/*
 * Keeps a Merkle tree with all its levels cached and derives roots, inclusion paths and
 * consistency proofs from that cache. MerkleLog::append hashes the entry, then takes the exclusive
 * lock while append_leaf repairs the right edge of the tree. The reading methods take the shared
 * lock, check their arguments where they have any, and call the free functions on the same levels.
 * Those free functions neither lock nor report errors, so whoever calls them directly must do
 * both. The tree-head signing bytes and the error values with their texts are built here too.
 */
#include "orvim-verify-core/transparency.hpp"

#include <bit>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace orvim::verify {

namespace {

// Largest power of two strictly below n (n >= 2).
std::uint64_t split_point(std::uint64_t n) { return std::bit_floor(n - 1); }

}  // namespace

// The 0x00 prefix, against 0x01 for nodes, keeps the 64 bytes of two child hashes from also
// counting as a leaf with the same hash. Feeding the hash in two steps avoids copying the entry.
Hash32 log_leaf_hash(ByteSpan leaf) {
  crypto::Sha256 h;
  const std::uint8_t prefix = 0x00;
  h.update(ByteSpan(&prefix, 1));
  h.update(leaf);
  return h.finish();
}

// The 65 bytes are the prefix, left at offsets 1 to 32 and right at 33 to 64. Swapping the
// children changes the hash, so callers must keep tree order.
Hash32 log_node_hash(const Hash32& left, const Hash32& right) {
  std::uint8_t buf[65];
  buf[0] = 0x01;
  for (std::size_t i = 0; i < 32; ++i) {
    buf[1 + i] = left[i];
    buf[33 + i] = right[i];
  }
  return crypto::sha256(ByteSpan(buf, sizeof buf));
}

// Walks up from the leaves and rewrites only the last node of each level. Going from 3 to 4
// leaves, level 1 keeps its first node and replaces the promoted third leaf by the hash of leaves
// 2 and 3; level 2 is then rebuilt as the new root.
void append_leaf(TreeLevels& levels, const Hash32& leaf_hash) {
  if (levels.empty()) levels.emplace_back();
  levels[0].push_back(leaf_hash);
  for (std::size_t k = 1;; ++k) {
    const std::size_t d = levels[k - 1].size();
    // The level below holds a single node, the root. It has to end up as the last level because
    // tree_root reads the root from there.
    if (d < 2) {
      levels.resize(k);
      return;
    }
    // Growing the outer vector may move the levels, so the two references are taken only after
    // this.
    if (levels.size() <= k) levels.emplace_back();
    auto& up = levels[k];
    const auto& below = levels[k - 1];
    // Drop a last node that was built from an incomplete pair, then rebuild it.
    const std::size_t keep = (d % 2 == 1) ? (d - 1) / 2 : d / 2 - 1;
    // The level below may keep its size while its last node changes. From 5 to 6 leaves, level 1
    // stays at 3 nodes, so keep is 1 and the outdated second node of level 2 is dropped here.
    if (up.size() > keep) up.resize(keep);
    if (d % 2 == 1) {
      up.push_back(below[d - 1]);
    } else {
      up.push_back(log_node_hash(below[d - 2], below[d - 1]));
    }
  }
}

Hash32 tree_root(const TreeLevels& levels) {
  if (levels.empty() || levels.back().empty()) return Hash32{};
  return levels.back().front();
}

std::uint64_t tree_leaf_count(const TreeLevels& levels) { return levels.empty() ? 0 : levels[0].size(); }

// Takes a range from the cache when it matches one complete node, and otherwise splits it and
// recurses. In a log of 7 leaves, start 0 and size 6 split at 4: the left part is node 0 of level
// 2, the right part node 2 of level 1.
Hash32 subtree_hash(const TreeLevels& levels, std::uint64_t start, std::uint64_t size) {
  if (size == 0) return Hash32{};
  const std::uint64_t leaves = tree_leaf_count(levels);
  // Comparing size with leaves - start avoids the overflow that start + size could have. The first
  // test keeps the subtraction from going below zero.
  if (start >= leaves || size > leaves - start) return Hash32{};  // outside the log: callers check first
  if (size == 1) return levels[0][start];
  // Node j of level k covers size 2^k from leaf j * 2^k. Start 8 with size 4 is therefore node 2
  // of level 2.
  if (std::has_single_bit(size) && start % size == 0) {
    const auto k = static_cast<std::size_t>(std::countr_zero(size));
    if (k < levels.size() && start / size < levels[k].size()) return levels[k][start / size];
  }
  const std::uint64_t k = split_point(size);
  return log_node_hash(subtree_hash(levels, start, k), subtree_hash(levels, start + k, size - k));
}

// With 5 leaves and index 4, levels 0 and 1 have no sibling and add nothing, and level 2 gives one
// left sibling. The path length thus depends on the index as well as on the tree size.
std::vector<InclusionStep> inclusion_path(const TreeLevels& levels, std::uint64_t index) {
  std::vector<InclusionStep> path;
  if (levels.empty()) return path;
  for (std::size_t level = 0; level + 1 < levels.size(); ++level) {
    const std::uint64_t sibling = index ^ 1u;
    if (sibling < levels[level].size()) path.push_back({index % 2 == 0, levels[level][sibling]});
    index /= 2;
  }
  return path;
}

// Here m counts the leaves of the old tree inside the current range, and complete says that the
// range still starts at the old tree's own root. From 3 to 7 the output is leaf 2, leaf 3, the
// hash of leaves 0 to 1, then that of leaves 4 to 6. Hashes are pushed after the recursion, so the
// deepest come first.
void build_consistency_proof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
                             const TreeLevels& levels, std::vector<Hash32>& out) {
  if (m == n) {
    // The old root is known to whoever checks the proof, so it is left out. Equal sizes therefore
    // give an empty proof.
    if (!complete) out.push_back(subtree_hash(levels, start, n));
    return;
  }
  if (m == 0 || m > n) return;  // not a proof users can ask for; nothing to add
  const std::uint64_t k = split_point(n);
  // If the old leaves fit in the left part, the right part is all new. Otherwise both trees share
  // the full left part, and the recursion passes false because the old root does not lie within
  // the right part.
  if (m <= k) {
    build_consistency_proof(m, start, k, complete, levels, out);
    out.push_back(subtree_hash(levels, start + k, n - k));
  } else {
    build_consistency_proof(m - k, start + k, n - k, false, levels, out);
    out.push_back(subtree_hash(levels, start, k));
  }
}

Bytes tree_head_preimage(std::string_view log_id, std::uint64_t tree_size, const Hash32& root_hash,
                         const UtcTime& timestamp) {
  ByteWriter w;
  const std::uint64_t len = log_id.size();
  // Clamping avoids wrap-around: a plain cast would turn a length of 2^32 + 5 into 5. The text
  // itself is written in full either way.
  w.write_u32_le(len > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                 : static_cast<std::uint32_t>(len));
  w.write_string(log_id);
  w.write_u64_le(tree_size);
  w.write_bytes(root_hash);
  // The cast keeps the two's complement bits, so a time before 1970 is still encoded: -1 becomes
  // eight 0xFF bytes.
  w.write_u64_le(static_cast<std::uint64_t>(timestamp.seconds));
  w.write_u32_le(timestamp.nanos);
  return w.take();
}

// The switch has no default, so compilers can warn about a newly added kind. The last return
// serves values outside the enumerators.
std::string_view kind_code(TransparencyErrorKind k) {
  switch (k) {
    case TransparencyErrorKind::Storage: return "storage";
    case TransparencyErrorKind::LeafSerialization: return "leaf_serialization";
    case TransparencyErrorKind::IndexOutOfRange: return "index_out_of_range";
    case TransparencyErrorKind::InvalidConsistencyRange: return "invalid_consistency_range";
    case TransparencyErrorKind::SthSigning: return "sth_signing";
    case TransparencyErrorKind::WitnessConsistency: return "witness_consistency";
  }
  return "unknown";
}

std::string TransparencyError::message() const {
  switch (kind) {
    case TransparencyErrorKind::Storage: return "transparency storage error: " + detail;
    case TransparencyErrorKind::LeafSerialization: return "leaf serialization failed: " + detail;
    case TransparencyErrorKind::IndexOutOfRange:
      return fmt::format("index {} out of range (tree_size={})", index, tree_size);
    case TransparencyErrorKind::InvalidConsistencyRange:
      return fmt::format("invalid consistency-proof range: from={} to={} (tree_size={})", index, to, tree_size);
    case TransparencyErrorKind::SthSigning: return "STH signing failed: " + detail;
    case TransparencyErrorKind::WitnessConsistency: return "witness consistency proof invalid: " + detail;
  }
  return detail;
}

namespace {
// The numeric fields stay zero, so two errors of this sort compare equal when kind and detail do.
TransparencyError text_error(TransparencyErrorKind k, std::string d) {
  TransparencyError e;
  e.kind = k;
  e.detail = std::move(d);
  return e;
}
}  // namespace

TransparencyError TransparencyError::storage(std::string d) { return text_error(TransparencyErrorKind::Storage, std::move(d)); }
TransparencyError TransparencyError::leaf_serialization(std::string d) {
  return text_error(TransparencyErrorKind::LeafSerialization, std::move(d));
}
TransparencyError TransparencyError::index_out_of_range(std::uint64_t index, std::uint64_t tree_size) {
  TransparencyError e;
  e.kind = TransparencyErrorKind::IndexOutOfRange;
  e.index = index;
  e.tree_size = tree_size;
  return e;
}
TransparencyError TransparencyError::invalid_consistency_range(std::uint64_t from, std::uint64_t to,
                                                               std::uint64_t tree_size) {
  TransparencyError e;
  e.kind = TransparencyErrorKind::InvalidConsistencyRange;
  e.index = from;
  e.to = to;
  e.tree_size = tree_size;
  return e;
}
TransparencyError TransparencyError::sth_signing(std::string d) { return text_error(TransparencyErrorKind::SthSigning, std::move(d)); }
TransparencyError TransparencyError::witness_consistency(std::string d) {
  return text_error(TransparencyErrorKind::WitnessConsistency, std::move(d));
}

// Hashing comes before the lock so that a long entry does not hold up other threads. The index is
// read while the lock is still held, or another append could shift it.
std::uint64_t MerkleLog::append(ByteSpan entry) {
  const Hash32 leaf = log_leaf_hash(entry);
  std::unique_lock lock(mu_);
  append_leaf(levels_, leaf);
  return levels_[0].size() - 1;
}

std::uint64_t MerkleLog::size() const {
  std::shared_lock lock(mu_);
  return tree_leaf_count(levels_);
}

// Separate calls to size and root may see different states. For a matching pair, read the size and
// pass it to root_at, whose answer for that size stays the same as the log grows.
Hash32 MerkleLog::root() const {
  std::shared_lock lock(mu_);
  return tree_root(levels_);
}

Result<Hash32, TransparencyError> MerkleLog::root_at(std::uint64_t tree_size) const {
  std::shared_lock lock(mu_);
  const std::uint64_t n = tree_leaf_count(levels_);
  // The current size is allowed, and 0 gives the zero hash. On failure the requested size fills
  // the index field: asking for 9 of 7 reports index 9 with tree_size 7.
  if (tree_size > n) return unexpected(TransparencyError::index_out_of_range(tree_size, n));
  return subtree_hash(levels_, 0, tree_size);
}

Result<std::vector<InclusionStep>, TransparencyError> MerkleLog::audit_path(std::uint64_t index) const {
  std::shared_lock lock(mu_);
  const std::uint64_t n = tree_leaf_count(levels_);
  // Unlike in root_at, a value equal to the size is refused, since the last leaf has index n - 1.
  // An empty log refuses every index.
  if (index >= n) return unexpected(TransparencyError::index_out_of_range(index, n));
  return inclusion_path(levels_, index);
}

Result<std::vector<Hash32>, TransparencyError> MerkleLog::consistency_proof(std::uint64_t from, std::uint64_t to) const {
  std::shared_lock lock(mu_);
  const std::uint64_t n = tree_leaf_count(levels_);
  // These bounds keep build_consistency_proof away from its silent return for m == 0 or m > n,
  // which would look like an empty proof.
  if (from < 1 || from > to || to > n) return unexpected(TransparencyError::invalid_consistency_range(from, to, n));
  std::vector<Hash32> out;
  build_consistency_proof(from, 0, to, true, levels_, out);
  return out;
}

}  // namespace orvim::verify
