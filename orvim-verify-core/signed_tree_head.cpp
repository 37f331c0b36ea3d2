/*
 * Writes inclusion and consistency proofs as compact JSON and builds the bytes a tree head's
 * producer signs. The writers fill a JSON value and then serialize it; the preimage is delegated
 * to tree_head_preimage with four fields of the head.
 */
#include "orvim-verify-core/signed_tree_head.hpp"

#include "base/json.hpp"
#include "orvim-crypto/json_bytes.hpp"

namespace orvim::verify {

Bytes sth_signing_preimage(const SignedTreeHead& sth) {
  return tree_head_preimage(sth.log_id, sth.tree_size, sth.root_hash, sth.timestamp);
}

std::string to_json(const MerkleProof& p) {
  json::Value siblings = json::Value::array();
  for (const auto& s : p.siblings) {
    // Each step becomes a two-element array with the side first, for example [true,[32 integers]]
    // for a sibling on the right. The side must be kept, since it sets the order in which the two
    // hashes are combined.
    json::Value pair = json::Value::array();
    pair.as_array().push_back(json::Value::boolean(s.sibling_on_right));
    pair.as_array().push_back(json::byte_array(s.hash));
    siblings.as_array().push_back(std::move(pair));
  }
  json::Value o = json::Value::object();
  o.set("entry_index", json::Value::from_u64(p.entry_index));
  o.set("leaf_hash", json::byte_array(p.leaf_hash));
  o.set("siblings", std::move(siblings));
  o.set("root", json::byte_array(p.root));
  return json::to_compact_string(o);
}

std::string to_json(const ConsistencyProof& p) {
  json::Value hashes = json::Value::array();
  for (const auto& h : p.proof_hashes) hashes.as_array().push_back(json::byte_array(h));
  json::Value o = json::Value::object();
  o.set("old_tree_size", json::Value::from_u64(p.old_tree_size));
  o.set("new_tree_size", json::Value::from_u64(p.new_tree_size));
  o.set("proof_hashes", std::move(hashes));
  return json::to_compact_string(o);
}

}  // namespace orvim::verify
