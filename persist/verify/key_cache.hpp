// Decoded hybrid verifying keys, kept between calls.
//
// Verifying an ML-DSA-65 signature from the key's bytes first expands the
// key (the public matrix and the key hash): about two thirds of the work.
// The same few keys sign almost everything a node checks (its peers, the
// directory's stewards), so a small process-wide table keeps their decoded
// forms and each verification pays only for its own signature.
#pragma once

#include <memory>

#include "base/bytes.hpp"
#include "orvim-crypto/hybrid_signature.hpp"

namespace orvim::persist::verify {

// The decoded key for this Ed25519 + ML-DSA-65 public key pair, from the
// table or decoded now and kept; null when the keys do not decode (the
// caller then verifies the plain way, which reports why).
std::shared_ptr<const crypto::HybridVerifyingKey> cached_hybrid_key(ByteSpan ed25519_public_key,
                                                                   ByteSpan mldsa65_public_key);

}  // namespace orvim::persist::verify
