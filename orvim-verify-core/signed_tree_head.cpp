#include "orvim-verify-core/signed_tree_head.hpp"

namespace orvim::verify {

Bytes sth_signing_preimage(const SignedTreeHead& sth) {
  return tree_head_preimage(sth.log_id, sth.tree_size, sth.root_hash, sth.timestamp);
}

}  // namespace orvim::verify
