// Signed tree heads of the transparency log and the witness co-signatures
// that travel with them.
//
//   SignedTreeHead        log_id, tree_size, root_hash, timestamp, signature,
//                         witness_signatures (declaration order = JSON order)
//   WitnessSignature      witness_id, signature, consistency_proof
//   WitnessConsistencyProof  prior_tree_size, prior_root_hash, consistency_path
//
// The producer's hybrid signature covers `sth_signing_preimage` (the four
// head fields, see tree_head_preimage); witness signatures are not signed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-verify-core/transparency.hpp"

namespace orvim::verify {

struct WitnessConsistencyProof {
  std::uint64_t prior_tree_size = 0;
  Hash32 prior_root_hash{};
  std::vector<Hash32> consistency_path;
  friend bool operator==(const WitnessConsistencyProof&, const WitnessConsistencyProof&) = default;
};

struct WitnessSignature {
  std::string witness_id;
  crypto::HybridSignature signature;
  WitnessConsistencyProof consistency_proof;
  friend bool operator==(const WitnessSignature&, const WitnessSignature&) = default;
};

struct SignedTreeHead {
  std::string log_id;
  std::uint64_t tree_size = 0;
  Hash32 root_hash{};
  UtcTime timestamp;
  crypto::HybridSignature signature;
  std::vector<WitnessSignature> witness_signatures;
  friend bool operator==(const SignedTreeHead&, const SignedTreeHead&) = default;
};

// An inclusion proof of one entry, siblings from the leaf level upward.
struct MerkleProof {
  std::vector<InclusionStep> siblings;
  std::uint64_t entry_index = 0;
  Hash32 leaf_hash{};
  Hash32 root{};
  friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
};

struct ConsistencyProof {
  std::vector<Hash32> proof_hashes;
  std::uint64_t old_tree_size = 0;
  std::uint64_t new_tree_size = 0;
  friend bool operator==(const ConsistencyProof&, const ConsistencyProof&) = default;
};

// Compact JSON writers, hashes as arrays of 32 integers:
//   {"entry_index","leaf_hash","siblings":[[bool,[..]],..],"root"}
//   {"old_tree_size","new_tree_size","proof_hashes":[[..],..]}
std::string to_json(const MerkleProof& p);
std::string to_json(const ConsistencyProof& p);

// JSON form of a head: an object with the keys in declaration order (hashes
// as arrays of 32 integers, the timestamp as RFC 3339 text with 0, 3, 6 or 9
// fraction digits, the signature in its own JSON form), or an array of the
// values. witness_signatures may be absent (empty).
Result<SignedTreeHead, json::JsonError> signed_tree_head_from_json(std::string_view text);
Result<WitnessSignature, json::JsonError> witness_signature_from_json(std::string_view text);
Result<WitnessConsistencyProof, json::JsonError> witness_consistency_proof_from_json(std::string_view text);
// A JSON array of witness signatures (the form a head's witnesses are kept
// in), read in one pass so that a fault is placed in the given text.
Result<std::vector<WitnessSignature>, json::JsonError> witness_signatures_from_json(std::string_view text);
std::string to_json(const SignedTreeHead& sth);
json::Value to_json_value(const SignedTreeHead& sth);

// The bytes the producer signs: tree_head_preimage of the head's four fields.
Bytes sth_signing_preimage(const SignedTreeHead& sth);

}  // namespace orvim::verify
