// Promotion of a local-tier attestation to the federation tier, signed by
// this node.
//
// promote_local_attestation, in order:
//   1. read the row: none -> federation_invalid_argument
//      "federation_attestations row {} does not exist"; a federation-tier
//      row -> false (nothing to do);
//   2. a local signer with its post-quantum half is required, else
//      federation_backend (a federation-tier row must carry both halves);
//   3. the row's issuer (`attesting_key_id`) must be this node's derived key
//      id, else federation_signature_invalid: this node signs only
//      statements it makes itself, never one recorded for another key;
//   4. RFC 8785 bytes of the envelope, their SHA-256 as the content hash,
//      a hybrid signature over the bytes (as a put_attestation row is signed);
//   5. the directory's promotion, which runs federation-tier admission on
//      the promoted row before the conditional update; true when promoted.
#pragma once

#include <string_view>

#include "persist/engine/local_signer.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::keys {

federation::DirResult<bool> promote_local_attestation(federation::FederationDirectory& dir,
                                                      const engine::LocalSigner* signer,
                                                      std::string_view attestation_id);

}  // namespace orvim::persist::keys
