// Append-only Merkle log with the hashing of RFC 6962 section 2.1.
//
//   leaf hash  = SHA-256(0x00 || leaf bytes)
//   node hash  = SHA-256(0x01 || left || right)
//
// `TreeLevels` caches every complete node: level 0 holds the leaf hashes in
// append order; node j of level k is node_hash(level[k-1][2j], level[k-1][2j+1])
// or, when 2j+1 does not exist, level[k-1][2j] promoted unchanged. The last
// level holds the root. This is the same tree as RFC 6962's MTH, which splits
// n leaves at the largest power of two below n. Invariants:
//   (1) an empty log has no levels and its root is 32 zero bytes (not the
//       SHA-256 of the empty string that RFC 6962 gives);
//   (2) the last level has exactly one node;
//   (3) append touches one node per level.
//
// Tree-head signing bytes (`tree_head_preimage`), integers little-endian:
//
//   offset  size  content
//   0       4     byte length L of log_id, u32 (saturated at 0xFFFFFFFF)
//   4       L     log_id, UTF-8
//   4+L     8     tree_size, u64
//   12+L    32    root_hash
//   44+L    8     timestamp: whole seconds since the Unix epoch, i64
//   52+L    4     timestamp: nanoseconds within that second, u32
//
// The raw functions expect in-range arguments (the checked entry points are
// `MerkleLog`'s); out-of-range reads give zero hashes rather than undefined
// behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::verify {

using Hash32 = crypto::Sha256Digest;
using TreeLevels = std::vector<std::vector<Hash32>>;

// One step of an inclusion path, from the leaf upward.
struct InclusionStep {
  bool sibling_on_right = false;
  Hash32 hash{};
  friend bool operator==(const InclusionStep&, const InclusionStep&) = default;
};

Hash32 log_leaf_hash(ByteSpan leaf);
Hash32 log_node_hash(const Hash32& left, const Hash32& right);

// append_leaf adds one already-hashed leaf (see log_leaf_hash).
void append_leaf(TreeLevels& levels, const Hash32& leaf_hash);
// tree_root is the single node of the last level, 32 zero bytes when empty.
Hash32 tree_root(const TreeLevels& levels);
std::uint64_t tree_leaf_count(const TreeLevels& levels);

// subtree_hash is the RFC 6962 MTH of leaves [start, start + size); size 0
// gives 32 zero bytes. Complete aligned power-of-two ranges come from the cache.
Hash32 subtree_hash(const TreeLevels& levels, std::uint64_t start, std::uint64_t size);

// inclusion_path is the RFC 6962 audit path of `index`, bottom-up; a promoted
// node contributes no step.
std::vector<InclusionStep> inclusion_path(const TreeLevels& levels, std::uint64_t index);

// build_consistency_proof appends SUBPROOF(m, D[start : start + n], complete)
// of RFC 6962 section 2.1.2 to `out`. The proof between sizes from and to is
// build_consistency_proof(from, 0, to, true, ...).
void build_consistency_proof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
                             const TreeLevels& levels, std::vector<Hash32>& out);

// tree_head_preimage returns the L + 56 signing bytes laid out above.
Bytes tree_head_preimage(std::string_view log_id, std::uint64_t tree_size, const Hash32& root_hash,
                         const UtcTime& timestamp);

enum class TransparencyErrorKind : std::uint8_t {
  Storage,
  LeafSerialization,
  IndexOutOfRange,
  InvalidConsistencyRange,
  SthSigning,
  WitnessConsistency,
};

std::string_view kind_code(TransparencyErrorKind k);

struct TransparencyError {
  TransparencyErrorKind kind{};
  std::string detail;  // Storage, LeafSerialization, SthSigning, WitnessConsistency
  std::uint64_t index = 0;  // IndexOutOfRange; `from` for InvalidConsistencyRange
  std::uint64_t to = 0;
  std::uint64_t tree_size = 0;

  std::string message() const;
  std::string_view code() const { return kind_code(kind); }

  static TransparencyError storage(std::string detail);
  static TransparencyError leaf_serialization(std::string detail);
  static TransparencyError index_out_of_range(std::uint64_t index, std::uint64_t tree_size);
  static TransparencyError invalid_consistency_range(std::uint64_t from, std::uint64_t to, std::uint64_t tree_size);
  static TransparencyError sth_signing(std::string detail);
  static TransparencyError witness_consistency(std::string detail);

  friend bool operator==(const TransparencyError&, const TransparencyError&) = default;
};

// MerkleLog: an in-memory log over byte entries, safe to share between
// threads (readers take the shared side, appends the exclusive side). It is
// the checked face of the functions above.
class MerkleLog {
 public:
  MerkleLog() = default;
  MerkleLog(const MerkleLog&) = delete;
  MerkleLog& operator=(const MerkleLog&) = delete;

  // append hashes `entry` as a leaf and returns its index.
  std::uint64_t append(ByteSpan entry);
  std::uint64_t size() const;
  Hash32 root() const;
  // root_at is the root of the first `tree_size` leaves.
  Result<Hash32, TransparencyError> root_at(std::uint64_t tree_size) const;
  Result<std::vector<InclusionStep>, TransparencyError> audit_path(std::uint64_t index) const;
  // consistency_proof: 1 <= from <= to <= size(), else InvalidConsistencyRange.
  Result<std::vector<Hash32>, TransparencyError> consistency_proof(std::uint64_t from, std::uint64_t to) const;

 private:
  mutable std::shared_mutex mu_;
  TreeLevels levels_;  // guarded by mu_
};

}  // namespace orvim::verify
