// Array-based left-balanced binary tree (RFC 9420 appendix C): leaves sit at
// even node indices, parents at odd ones, and a node's level is the number of
// trailing one bits of its index. All functions take node indices and a leaf
// count that is a power of two (the group keeps its tree full-width).
#pragma once

#include <cstdint>
#include <vector>

namespace orvim::mls::tree_math {

inline std::uint32_t log2(std::uint32_t x) {
  if (x == 0) return 0;
  std::uint32_t k = 0;
  while ((x >> k) > 0) ++k;
  return k - 1;
}
inline std::uint32_t level(std::uint32_t x) {
  if ((x & 1) == 0) return 0;
  std::uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}
inline std::uint32_t node_width(std::uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }
inline std::uint32_t root(std::uint32_t n_leaves) { return (1u << log2(node_width(n_leaves))) - 1; }
inline std::uint32_t left(std::uint32_t x) { return x ^ (1u << (level(x) - 1)); }   // x not a leaf
inline std::uint32_t right(std::uint32_t x) { return x ^ (3u << (level(x) - 1)); }  // x not a leaf
inline std::uint32_t parent(std::uint32_t x) {                                       // x not the root
  const std::uint32_t k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}
inline std::uint32_t sibling(std::uint32_t x) {  // x not the root
  const std::uint32_t p = parent(x);
  return x < p ? right(p) : left(p);
}
inline std::uint32_t leaf_node(std::uint32_t leaf) { return 2 * leaf; }

// direct_path: the nodes from x's parent up to the root (empty for the root).
inline std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t n_leaves) {
  std::vector<std::uint32_t> d;
  const std::uint32_t r = root(n_leaves);
  while (x != r) {
    x = parent(x);
    d.push_back(x);
  }
  return d;
}
// copath: the siblings of x and of every node of its direct path but the root.
inline std::vector<std::uint32_t> copath(std::uint32_t x, std::uint32_t n_leaves) {
  std::vector<std::uint32_t> c;
  const std::uint32_t r = root(n_leaves);
  while (x != r) {
    c.push_back(sibling(x));
    x = parent(x);
  }
  return c;
}
inline bool is_in_subtree(std::uint32_t top, std::uint32_t x) {
  const std::uint32_t k = level(top);
  return (x >> (k + 1)) == (top >> (k + 1)) && level(x) <= k;
}
}  // namespace orvim::mls::tree_math
