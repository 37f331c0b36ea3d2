/*
 * Turns one encryption secret into per-message keys for each leaf, deriving tree nodes only when a
 * leaf is first used. key_nonce does the work: it has init_leaf fill both of a leaf's ratchets on
 * first use, then advances the chosen one; next_key_nonce only picks the generation and calls it.
 * A successful call moves the ratchet on, so repeating it does not give the same keys.
 * sender_data_key_nonce keeps no state and works from its arguments alone.
 */
#include "edge/mls/secret_tree.hpp"

#include <algorithm>

#include "edge/mls/tree_math.hpp"

namespace orvim::mls {

SecretTree::SecretTree(const CipherSuite& cs, ByteSpan encryption_secret, std::uint32_t n_leaves)
    : cs_(cs), n_leaves_(n_leaves), nodes_(tree_math::node_width(n_leaves)), handshake_(n_leaves),
      application_(n_leaves) {
  if (n_leaves > 0) nodes_[tree_math::root(n_leaves)] = SecretBytes(encryption_secret);
}

// With four leaves, leaf 2 is node 4 and its path is {4, 5, 3}. The first call starts at root 3
// and fills 1 and 5, then 5 fills 4 and 6. Nodes 1 and 6 stay behind for the other leaves, so leaf
// 3 later starts at node 6 and has no tree nodes to derive.
Result<void, MlsError> SecretTree::init_leaf(std::uint32_t leaf) {
  const std::uint32_t target = tree_math::leaf_node(leaf);
  // Walk down from the lowest ancestor still holding a secret.
  std::vector<std::uint32_t> path{target};
  for (auto p : tree_math::direct_path(target, n_leaves_)) path.push_back(p);
  std::size_t i = 0;
  while (i < path.size() && nodes_[path[i]].empty()) ++i;
  if (i == path.size()) return unexpected(mls_error(MlsErrorKind::InvalidState, "leaf secret already consumed"));
  for (; i > 0; --i) {
    const std::uint32_t node = path[i];
    auto l = cs_.expand_with_label(nodes_[node].view(), "tree", as_bytes("left"), cs_.nh());
    auto r = cs_.expand_with_label(nodes_[node].view(), "tree", as_bytes("right"), cs_.nh());
    // Nothing is written until both children exist, so after a failure this node still holds its
    // secret and a later call resumes here.
    if (!l || !r) return unexpected(mls_error(MlsErrorKind::Crypto, "secret tree derivation failed"));
    nodes_[tree_math::left(node)] = std::move(*l);
    nodes_[tree_math::right(node)] = std::move(*r);
    nodes_[node] = SecretBytes();
  }
  auto hs = cs_.expand_with_label(nodes_[target].view(), "handshake", {}, cs_.nh());
  auto app = cs_.expand_with_label(nodes_[target].view(), "application", {}, cs_.nh());
  if (!hs || !app) return unexpected(mls_error(MlsErrorKind::Crypto, "secret tree derivation failed"));
  handshake_[leaf] = Ratchet{std::move(*hs), 0};
  application_[leaf] = Ratchet{std::move(*app), 0};
  nodes_[target] = SecretBytes();
  return {};
}

Result<KeyNonce, MlsError> SecretTree::key_nonce(std::uint32_t leaf, RatchetType type, std::uint32_t generation) {
  if (leaf >= n_leaves_) return unexpected(mls_error(MlsErrorKind::InvalidArgument, "leaf outside the tree"));
  auto& slot = type == RatchetType::Handshake ? handshake_[leaf] : application_[leaf];
  if (!slot) {
    if (auto r = init_leaf(leaf); !r) return unexpected(r.error());
  }
  Ratchet& rt = *slot;
  if (generation < rt.generation) return unexpected(mls_error(MlsErrorKind::InvalidState, "generation already used"));
  // The check above rules out a lower generation, so this unsigned subtraction cannot wrap. With
  // the ratchet at 5, generation 1029 is accepted and 1030 refused.
  if (generation - rt.generation > kMaxForward) {
    return unexpected(mls_error(MlsErrorKind::InvalidArgument, "generation too far ahead"));
  }
  while (rt.generation < generation) {
    auto next = cs_.derive_tree_secret(rt.secret.view(), "secret", rt.generation, cs_.nh());
    if (!next) return unexpected(next.error());
    rt.secret = std::move(*next);
    ++rt.generation;
  }
  auto key = cs_.derive_tree_secret(rt.secret.view(), "key", generation, cs_.nk());
  auto nonce = cs_.derive_tree_secret(rt.secret.view(), "nonce", generation, cs_.nn());
  auto next = cs_.derive_tree_secret(rt.secret.view(), "secret", generation, cs_.nh());
  // All three results are checked before the ratchet moves, so a failure leaves this generation
  // still available.
  if (!key || !nonce || !next) return unexpected(mls_error(MlsErrorKind::Crypto, "ratchet derivation failed"));
  rt.secret = std::move(*next);
  rt.generation = generation + 1;
  return KeyNonce{generation, std::move(*key), std::move(*nonce)};
}

Result<KeyNonce, MlsError> SecretTree::next_key_nonce(std::uint32_t leaf, RatchetType type) {
  if (leaf >= n_leaves_) return unexpected(mls_error(MlsErrorKind::InvalidArgument, "leaf outside the tree"));
  auto& slot = type == RatchetType::Handshake ? handshake_[leaf] : application_[leaf];
  // An unset slot counts as generation 0, where init_leaf starts both ratchets.
  const std::uint32_t g = slot ? slot->generation : 0;
  return key_nonce(leaf, type, g);
}

Result<std::pair<SecretBytes, SecretBytes>, MlsError> sender_data_key_nonce(const CipherSuite& cs,
                                                                            ByteSpan sender_data_secret,
                                                                            ByteSpan ciphertext) {
  // The sample serves as derivation context, so the content must be encrypted before these keys
  // can be derived.
  const ByteSpan sample = ciphertext.first(std::min(cs.nh(), ciphertext.size()));
  auto key = cs.expand_with_label(sender_data_secret, "key", sample, cs.nk());
  auto nonce = cs.expand_with_label(sender_data_secret, "nonce", sample, cs.nn());
  if (!key || !nonce) return unexpected(mls_error(MlsErrorKind::Crypto, "sender data key derivation failed"));
  return std::pair{std::move(*key), std::move(*nonce)};
}

}  // namespace orvim::mls
