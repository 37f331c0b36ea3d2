// Decoded verifying keys, kept between calls.
//
// Verifying an ML-DSA-65 signature from the key's bytes first expands the
// key (the public matrix and the key hash): about two thirds of the work.
// The same few keys sign almost everything a node checks (its peers, the
// directory's stewards, a quorum's members), so a small process-wide table
// keeps their decoded forms and each verification pays only for its own
// signature.
#pragma once

#include <memory>

#include "base/bytes.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::crypto {

// The decoded key for these public key bytes, from the table or decoded now
// and kept; null when the bytes do not decode (the caller then verifies the
// plain way, which reports why). Both check exactly what the plain calls
// check and report the same errors.
std::shared_ptr<const MlDsa65VerifyingKey> kept_mldsa65_key(ByteSpan public_key);
std::shared_ptr<const HybridVerifyingKey> kept_hybrid_key(ByteSpan ed25519_public_key, ByteSpan mldsa65_public_key);

}  // namespace orvim::crypto
