// The ratchet_tree extension: decoding is canonical, and a node list that
// becomes a tree can be hashed and checked without fault.
#include <cstdint>
#include <cstdlib>

#include "edge/mls/messages.hpp"
#include "edge/mls/ratchet_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvim::ByteSpan in(data, size);
  std::vector<orvim::mls::TreeNode> nodes;
  if (!orvim::mls::decode_all_tree(in, nodes)) return 0;
  orvim::ByteWriter w;
  orvim::mls::write_ratchet_tree(w, nodes);
  if (w.bytes().size() != size || !std::equal(w.bytes().begin(), w.bytes().end(), in.begin())) std::abort();
  if (auto tree = orvim::mls::RatchetTree::from_nodes(std::move(nodes))) {
    const auto cs = *orvim::mls::CipherSuite::from_id(orvim::mls::kSuiteX25519ChaCha);
    (void)tree->tree_hash(cs);
    (void)tree->parent_hashes_valid(cs);
    for (std::uint32_t i = 0; i < tree->n_leaves(); ++i) (void)tree->filtered_direct_path(i);
  }
  return 0;
}
