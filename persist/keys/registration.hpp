// The registration gate of a federation key: a signed key record is
// registered only when it carries a complete hybrid signature that verifies.
//
// register_federation_key, in order (the first failure ends it, nothing is
// stored):
//   1. `algorithm` "hybrid", then `key_id` and `scrub_key_id` non-empty,
//      then a well-formed Ed25519 public key (federation_invalid_argument);
//   2. the RFC 8785 form of `registration_envelope` digests (SHA-256, lower-
//      case hex) to `original_content_hash` (federation_signature_invalid);
//   3. the signer: the record itself when `scrub_key_id` is `key_id` (a
//      bootstrap), else the registered key of that id (none:
//      federation_signature_invalid);
//   4. strict hybrid verification of the scrub signature, over the digest
//      bytes, against the signer's two public keys: a record without its
//      ML-DSA-65 half is refused (federation_signature_invalid);
//   5. the directory's key write (put_public_key), with its own checks.
#pragma once

#include "persist/federation/directory.hpp"

namespace orvim::persist::keys {

federation::DirResult<void> register_federation_key(federation::FederationDirectory& dir,
                                                    const federation::SignedKeyRecord& signed_record);

}  // namespace orvim::persist::keys
