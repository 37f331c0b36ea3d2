/*
 * Places a committer's new public keys in the ratchet tree and recovers the matching secrets for
 * another member. install_path changes the tree first, and receive_path then works on that result.
 * It opens the one ciphertext it has a key for, climbs to the top of the path by repeated
 * derivation, and compares each derived key with the installed one.
 */
#include "edge/mls/treekem.hpp"

#include <algorithm>
#include <optional>

#include "edge/mls/tree_math.hpp"

namespace orvim::mls {

namespace tm = tree_math;

Result<KemKeyPair, MlsError> node_key_pair(const CipherSuite& cs, ByteSpan path_secret) {
  auto node_secret = cs.derive_secret(path_secret, "node");
  if (!node_secret) return unexpected(node_secret.error());
  return kem_derive_key_pair(cs.hpke.kem, node_secret->view());
}

std::vector<std::uint32_t> resolution_without(const RatchetTree& tree, std::uint32_t node,
                                              const std::vector<std::uint32_t>& new_leaves) {
  auto r = tree.resolution(node);
  // The list holds leaf indices and the resolution node indices, hence the halving: node 6 is leaf
  // 3. Removal keeps the order of the rest, which receive_path needs to match ciphertexts by
  // position.
  std::erase_if(r, [&](std::uint32_t x) {
    return tm::level(x) == 0 && std::find(new_leaves.begin(), new_leaves.end(), x / 2) != new_leaves.end();
  });
  return r;
}

Bytes install_path(const CipherSuite& cs, RatchetTree& tree, std::uint32_t leaf,
                   const std::vector<std::uint32_t>& fdp, const std::vector<Bytes>& public_keys) {
  // Blanking the whole direct path first leaves the nodes that fdp skips empty.
  tree.blank_direct_path(leaf);
  for (std::size_t i = 0; i < fdp.size(); ++i) tree.set_parent(fdp[i], ParentNode{public_keys[i], {}, {}});
  Bytes above;  // parent hash handed down from the node above
  // Runs from the top down because a node's parent hash covers its own parent_hash field, which
  // must be set before hashing. The topmost node gets an empty one, and an empty fdp returns an
  // empty result.
  for (std::size_t i = fdp.size(); i-- > 0;) {
    tree.parent_node(fdp[i])->parent_hash = above;
    above = tree.parent_hash_for(cs, fdp[i], leaf);
  }
  return above;
}

Result<ReceivedPath, MlsError> receive_path(const CipherSuite& cs, const RatchetTree& tree, std::uint32_t sender,
                                            const std::vector<std::vector<std::pair<Bytes, Bytes>>>& ciphertexts,
                                            const std::vector<std::uint32_t>& added,
                                            std::map<std::uint32_t, SecretBytes>& node_private,
                                            ByteSpan provisional_context) {
  const auto fdp = tree.filtered_direct_path(sender);
  if (ciphertexts.size() != fdp.size()) {
    return unexpected(mls_error(MlsErrorKind::InvalidArgument, "update path length does not match the tree"));
  }
  std::optional<SecretBytes> ps;
  std::size_t at = 0;
  for (std::size_t i = 0; i < fdp.size() && !ps; ++i) {
    const auto res = resolution_without(tree, RatchetTree::copath_child(fdp[i], sender), added);
    if (res.size() != ciphertexts[i].size()) {
      return unexpected(mls_error(MlsErrorKind::InvalidArgument, "update path ciphertext count mismatch"));
    }
    for (std::size_t j = 0; j < res.size(); ++j) {
      auto priv = node_private.find(res[j]);
      // No key for this entry; if none fits at this level, the member sits below a copath child
      // further up.
      if (priv == node_private.end()) continue;
      const auto& [kem_output, ct] = ciphertexts[i][j];
      auto pt = cs.decrypt_with_label(priv->second.view(), "UpdatePathNode", provisional_context, kem_output, ct);
      if (!pt) return unexpected(pt.error());
      ps = SecretBytes(ByteSpan(*pt));
      // The secret now lives in ps, so the plain buffer is wiped.
      secure_wipe(pt->data(), pt->size());
      at = i;
      break;
    }
  }
  if (!ps) return unexpected(mls_error(MlsErrorKind::InvalidState, "no path secret for this member"));
  ReceivedPath out;
  out.path_secret = *ps;
  out.node = fdp[at];
  for (std::size_t i = at; i < fdp.size(); ++i) {
    // The decrypted secret belongs to the starting node itself, so derivation begins one node
    // higher.
    if (i > at) {
      auto next = cs.derive_secret(ps->view(), "path");
      if (!next) return unexpected(next.error());
      ps = std::move(*next);
    }
    auto kp = node_key_pair(cs, ps->view());
    if (!kp) return unexpected(kp.error());
    // Compared before storing, so a private key enters the map only if it fits the tree.
    if (kp->public_key != tree.encryption_key(fdp[i])) {
      return unexpected(mls_error(MlsErrorKind::Crypto, "path secret does not match the path key"));
    }
    node_private[fdp[i]] = std::move(kp->private_key);
  }
  // At this point ps holds the secret of the topmost path node, and one more step gives the commit
  // secret.
  auto c = cs.derive_secret(ps->view(), "path");
  if (!c) return unexpected(c.error());
  out.commit_secret = std::move(*c);
  return out;
}

}  // namespace orvim::mls
