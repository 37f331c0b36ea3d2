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

// The bytes the producer signs: tree_head_preimage of the head's four fields.
Bytes sth_signing_preimage(const SignedTreeHead& sth);

}  // namespace orvim::verify
