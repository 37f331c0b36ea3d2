/*
 * Keeps the group's tree as a flat node array, leaves at even indices and parents at odd ones,
 * together with a leaf count that is resized in step with it. Resolution is the shared building
 * block: it decides which nodes stay on a filtered path and which nodes may carry a matching
 * parent hash. Tree hashes recurse from a node to its leaves, and parent hashes reuse them with
 * some leaves masked out. Adds and removals change the array's size, so pointers and references
 * obtained from the accessors must not be held across them.
 */
#include "edge/mls/ratchet_tree.hpp"

#include <algorithm>

#include "edge/mls/tls.hpp"
#include "edge/mls/tree_math.hpp"

namespace orvim::mls {

namespace tm = tree_math;

// Trees wider than this are refused when read: a hostile Welcome must not make
// us allocate a tree far larger than any real group.
constexpr std::uint32_t kMaxLeaves = 1u << 16;

std::optional<RatchetTree> RatchetTree::from_nodes(std::vector<TreeNode> nodes) {
  // A full tree has 2n-1 nodes, and dropping trailing blanks from a list that ends in a leaf still
  // leaves an odd count.
  if (nodes.empty() || nodes.size() % 2 == 0) return std::nullopt;
  std::uint32_t leaves = 1;
  const std::size_t have_leaves = (nodes.size() + 1) / 2;
  while (leaves < have_leaves) {
    // Checked before doubling, so 65536 leaves is the largest width that can be reached and the
    // resize below stays bounded.
    if (leaves >= kMaxLeaves) return std::nullopt;
    leaves *= 2;
  }
  // Restores the omitted trailing blanks: 5 nodes mean 3 leaves, rounded up to 4, giving 7 nodes.
  nodes.resize(tm::node_width(leaves));
  RatchetTree t;
  t.nodes_ = std::move(nodes);
  t.n_leaves_ = leaves;
  // Unmerged leaves must be leaves below the node that lists them.
  for (std::uint32_t x = 1; x < t.width(); x += 2) {
    if (const auto* p = t.parent_node(x)) {
      for (auto l : p->unmerged_leaves) {
        // The range test must come first, because blank() indexes the array unchecked.
        if (l >= leaves || !tm::is_in_subtree(x, tm::leaf_node(l)) || t.blank(tm::leaf_node(l))) {
          return std::nullopt;
        }
      }
    }
  }
  return t;
}

const LeafNode* RatchetTree::leaf(std::uint32_t leaf_index) const {
  if (leaf_index >= n_leaves_) return nullptr;
  return std::get_if<LeafNode>(&nodes_[tm::leaf_node(leaf_index)]);
}
const ParentNode* RatchetTree::parent_node(std::uint32_t node) const { return std::get_if<ParentNode>(&nodes_[node]); }
ParentNode* RatchetTree::parent_node(std::uint32_t node) { return std::get_if<ParentNode>(&nodes_[node]); }

std::uint32_t RatchetTree::occupied_leaves() const {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < n_leaves_; ++i) n += leaf(i) != nullptr;
  return n;
}

// A blank node yields a reference to a shared empty value; otherwise the reference points into the
// tree itself.
const Bytes& RatchetTree::encryption_key(std::uint32_t node) const {
  static const Bytes none;
  if (const auto* l = std::get_if<LeafNode>(&nodes_[node])) return l->encryption_key;
  if (const auto* p = std::get_if<ParentNode>(&nodes_[node])) return p->encryption_key;
  return none;
}

// A filled parent stands for its whole subtree except its unmerged leaves, which are listed after
// it. A blank parent is replaced by its children's resolutions, left before right, and a blank
// leaf contributes nothing.
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t node) const {
  if (const auto* p = parent_node(node)) {
    std::vector<std::uint32_t> r{node};
    for (auto l : p->unmerged_leaves) r.push_back(tm::leaf_node(l));
    return r;
  }
  if (!blank(node)) return {node};
  if (tm::level(node) == 0) return {};
  auto r = resolution(tm::left(node));
  auto rr = resolution(tm::right(node));
  r.insert(r.end(), rr.begin(), rr.end());
  return r;
}

std::uint32_t RatchetTree::copath_child(std::uint32_t parent, std::uint32_t leaf_index) {
  const std::uint32_t l = tm::left(parent);
  return tm::is_in_subtree(l, tm::leaf_node(leaf_index)) ? tm::right(parent) : l;
}

std::vector<std::uint32_t> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<std::uint32_t> out;
  for (auto p : tm::direct_path(tm::leaf_node(leaf_index), n_leaves_)) {
    // With four leaves and leaf 1 blank, leaf 0's path is nodes 1 and 3; node 1 drops out because
    // its copath child, node 2, resolves to nothing.
    if (!resolution(copath_child(p, leaf_index)).empty()) out.push_back(p);
  }
  return out;
}

Bytes RatchetTree::tree_hash_of(const CipherSuite& cs, std::uint32_t node,
                                const std::set<std::uint32_t>& excluded) const {
  ByteWriter w;
  if (tm::level(node) == 0) {
    const std::uint32_t li = node / 2;
    w.write_u8(1);
    w.write_u32_be(li);
    const auto* l = leaf(li);
    // An excluded leaf hashes exactly like a blank one, which reproduces the hash from before that
    // leaf was added.
    if (l && !excluded.contains(li)) {
      w.write_u8(1);
      l->write(w);
    } else {
      w.write_u8(0);
    }
  } else {
    w.write_u8(2);
    if (const auto* p = parent_node(node)) {
      // Filters a copy, so hashing leaves the stored node unchanged.
      ParentNode q = *p;
      std::erase_if(q.unmerged_leaves, [&](std::uint32_t l) { return excluded.contains(l); });
      w.write_u8(1);
      q.write(w);
    } else {
      w.write_u8(0);
    }
    write_opaque(w, tree_hash_of(cs, tm::left(node), excluded));
    write_opaque(w, tree_hash_of(cs, tm::right(node), excluded));
  }
  return cs.hash(w.bytes());
}

Bytes RatchetTree::tree_hash(const CipherSuite& cs) const { return tree_hash_of(cs, tm::root(n_leaves_), {}); }

Bytes RatchetTree::parent_hash_for(const CipherSuite& cs, std::uint32_t parent, std::uint32_t leaf_index) const {
  const auto* p = parent_node(parent);
  if (!p) return {};
  const std::set<std::uint32_t> excluded(p->unmerged_leaves.begin(), p->unmerged_leaves.end());
  ByteWriter w;
  write_opaque(w, p->encryption_key);
  write_opaque(w, p->parent_hash);
  write_opaque(w, tree_hash_of(cs, copath_child(parent, leaf_index), excluded));
  return cs.hash(w.bytes());
}

// Each filled parent needs one descendant, in the resolution of either child, that carries the
// hash computed over the parent and the opposite child.
bool RatchetTree::parent_hashes_valid(const CipherSuite& cs) const {
  for (std::uint32_t x = 1; x < width(); x += 2) {
    const auto* p = parent_node(x);
    if (!p) continue;
    const std::set<std::uint32_t> unmerged(p->unmerged_leaves.begin(), p->unmerged_leaves.end());
    bool valid = false;
    for (const std::uint32_t c : {tm::left(x), tm::right(x)}) {
      const std::uint32_t s = c == tm::left(x) ? tm::right(x) : tm::left(x);
      ByteWriter w;
      write_opaque(w, p->encryption_key);
      write_opaque(w, p->parent_hash);
      write_opaque(w, tree_hash_of(cs, s, unmerged));
      const Bytes expected = cs.hash(w.bytes());
      const auto res = resolution(c);
      for (auto d : res) {
        const Bytes* ph = nullptr;
        if (const auto* l = std::get_if<LeafNode>(&nodes_[d])) {
          // Leaves from other sources carry no parent hash, so they cannot vouch for a parent.
          if (l->source == LeafNodeSource::Commit) ph = &l->parent_hash;
        } else if (const auto* q = std::get_if<ParentNode>(&nodes_[d])) {
          ph = &q->parent_hash;
        }
        if (!ph || *ph != expected) continue;
        // The unmerged leaves of P below C are exactly C's resolution less D.
        std::set<std::uint32_t> below;
        for (auto l : p->unmerged_leaves) {
          if (tm::is_in_subtree(c, tm::leaf_node(l))) below.insert(tm::leaf_node(l));
        }
        std::set<std::uint32_t> rest(res.begin(), res.end());
        rest.erase(d);
        // For example, if node 1 resolves to {1, 2} and node 3 lists leaf 1 as unmerged, then D =
        // 1 leaves {2} on both sides and the link holds.
        if (below == rest) valid = true;
      }
    }
    if (!valid) return false;
  }
  return true;
}

std::uint32_t RatchetTree::add_leaf(LeafNode leaf_node) {
  std::uint32_t li = 0;
  while (li < n_leaves_ && leaf(li) != nullptr) ++li;
  if (li == n_leaves_) {
    const std::uint32_t grown = n_leaves_ == 0 ? 1 : n_leaves_ * 2;
    // Growing keeps existing indices: a full tree of 4 leaves becomes 8, and the new leaf 4 lands
    // at node 8 under a blank root.
    nodes_.resize(tm::node_width(grown));
    n_leaves_ = grown;
  }
  nodes_[tm::leaf_node(li)] = std::move(leaf_node);
  for (auto p : tm::direct_path(tm::leaf_node(li), n_leaves_)) {
    if (auto* pn = parent_node(p)) {
      pn->unmerged_leaves.push_back(li);
      // Keeps the list ascending, as the order enters the encoding and therefore the tree hash.
      std::sort(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end());
    }
  }
  return li;
}

void RatchetTree::blank_direct_path(std::uint32_t leaf_index) {
  for (auto p : tm::direct_path(tm::leaf_node(leaf_index), n_leaves_)) nodes_[p] = std::monostate{};
}

void RatchetTree::remove_leaf(std::uint32_t leaf_index) {
  nodes_[tm::leaf_node(leaf_index)] = std::monostate{};
  // Blanking the ancestors also discards their unmerged lists, so none still names the removed
  // leaf. It must precede truncation, which may shrink the array below these indices.
  blank_direct_path(leaf_index);
  truncate();
}

// Replaces only the leaf; ancestors keep their keys until the caller blanks or resets them.
void RatchetTree::set_leaf(std::uint32_t leaf_index, LeafNode leaf_node) {
  nodes_[tm::leaf_node(leaf_index)] = std::move(leaf_node);
}

void RatchetTree::truncate() {
  // With 8 leaves and only 0 to 2 filled, the width halves to 4 and stops there, since leaf 2 is
  // in the right half. One leaf is the minimum, even if blank.
  while (n_leaves_ > 1) {
    const std::uint32_t half = n_leaves_ / 2;
    bool right_blank = true;
    for (std::uint32_t i = half; i < n_leaves_; ++i) right_blank = right_blank && leaf(i) == nullptr;
    if (!right_blank) break;
    n_leaves_ = half;
    nodes_.resize(tm::node_width(half));
  }
}

std::optional<std::uint32_t> RatchetTree::find_leaf(const LeafNode& leaf_node) const {
  for (std::uint32_t i = 0; i < n_leaves_; ++i) {
    // Compares whole leaves, signature included, so the same identity with a different key does
    // not match.
    if (const auto* l = leaf(i); l && *l == leaf_node) return i;
  }
  return std::nullopt;
}

}  // namespace orvim::mls
