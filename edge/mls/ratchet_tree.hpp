// The ratchet tree: public state of every leaf and parent node, tree hashes
// and parent hashes (RFC 9420 sections 7.1-7.9).
//
// The tree always spans a power-of-two number of leaves; adds fill the
// leftmost blank leaf or double the width, removes blank a leaf and its direct
// path and then halve the width while the right half is all blank.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "edge/mls/messages.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls {

class RatchetTree {
 public:
  RatchetTree() = default;
  // from_nodes: a tree as read from the ratchet_tree extension (padded to full
  // width); false when the node list cannot be a tree.
  static std::optional<RatchetTree> from_nodes(std::vector<TreeNode> nodes);
  std::vector<TreeNode> nodes() const { return nodes_; }

  std::uint32_t n_leaves() const { return n_leaves_; }
  std::uint32_t width() const { return static_cast<std::uint32_t>(nodes_.size()); }
  bool blank(std::uint32_t node) const { return std::holds_alternative<std::monostate>(nodes_[node]); }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  const ParentNode* parent_node(std::uint32_t node) const;
  ParentNode* parent_node(std::uint32_t node);
  std::uint32_t occupied_leaves() const;

  // encryption_key: the public key held at a non-blank node.
  const Bytes& encryption_key(std::uint32_t node) const;

  std::vector<std::uint32_t> resolution(std::uint32_t node) const;
  // filtered_direct_path: direct-path nodes whose copath child has a
  // non-empty resolution, bottom up.
  std::vector<std::uint32_t> filtered_direct_path(std::uint32_t leaf_index) const;
  // copath_child: the child of `parent` whose subtree does not hold `leaf_index`.
  static std::uint32_t copath_child(std::uint32_t parent, std::uint32_t leaf_index);

  Bytes tree_hash(const CipherSuite& cs) const;
  Bytes tree_hash_of(const CipherSuite& cs, std::uint32_t node, const std::set<std::uint32_t>& excluded) const;
  // parent_hash_for: the parent_hash a child on the path below `parent`
  // carries (original sibling tree hash with the parent's unmerged leaves left out).
  Bytes parent_hash_for(const CipherSuite& cs, std::uint32_t parent, std::uint32_t leaf_index) const;
  bool parent_hashes_valid(const CipherSuite& cs) const;

  // add_leaf: into the leftmost blank leaf (growing the tree when full);
  // the new leaf joins the unmerged leaves of its non-blank ancestors.
  std::uint32_t add_leaf(LeafNode leaf);
  void remove_leaf(std::uint32_t leaf_index);
  void set_leaf(std::uint32_t leaf_index, LeafNode leaf);
  void set_parent(std::uint32_t node, ParentNode p) { nodes_[node] = std::move(p); }
  void blank_direct_path(std::uint32_t leaf_index);
  // find_leaf: the lowest leaf index whose leaf equals `leaf`.
  std::optional<std::uint32_t> find_leaf(const LeafNode& leaf) const;

 private:
  void truncate();
  std::vector<TreeNode> nodes_;
  std::uint32_t n_leaves_ = 0;
};

}  // namespace orvim::mls
