// TreeKEM (RFC 9420 section 7.4-7.6): placing a committer's UpdatePath in the
// tree and recovering the path secrets a member can decrypt from it.
//
// Path secrets run up the committer's filtered direct path:
//   path_secret[i+1] = DeriveSecret(path_secret[i], "path")
//   node key pair    = DeriveKeyPair(DeriveSecret(path_secret[i], "node"))
//   commit_secret    = DeriveSecret(path_secret[last], "path")
// Each path_secret[i] is encrypted to every node in the resolution of the
// copath child of path node i, leaving out leaves added by the same commit.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "edge/mls/hpke.hpp"
#include "edge/mls/ratchet_tree.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls {

Result<KemKeyPair, MlsError> node_key_pair(const CipherSuite& cs, ByteSpan path_secret);

std::vector<std::uint32_t> resolution_without(const RatchetTree& tree, std::uint32_t node,
                                              const std::vector<std::uint32_t>& new_leaves);

// install_path: blank the committer's direct path, place the given public
// keys on its filtered direct path `fdp` with top-down parent hashes, and
// return the parent hash the committer's leaf must carry.
Bytes install_path(const CipherSuite& cs, RatchetTree& tree, std::uint32_t leaf,
                   const std::vector<std::uint32_t>& fdp, const std::vector<Bytes>& public_keys);

struct ReceivedPath {
  SecretBytes path_secret;    // the one decrypted (at the lowest shared path node)
  std::uint32_t node = 0;     // where it belongs
  SecretBytes commit_secret;
};

// receive_path: `tree` already holds the installed path. Decrypts with the
// first private key of `node_private` found in a copath resolution, derives
// the secrets above, checks each derived public key against the path and
// enters the private keys into `node_private`.
Result<ReceivedPath, MlsError> receive_path(const CipherSuite& cs, const RatchetTree& tree, std::uint32_t sender,
                                            const std::vector<std::vector<std::pair<Bytes, Bytes>>>& ciphertexts,
                                            const std::vector<std::uint32_t>& added,
                                            std::map<std::uint32_t, SecretBytes>& node_private,
                                            ByteSpan provisional_context);

}  // namespace orvim::mls
