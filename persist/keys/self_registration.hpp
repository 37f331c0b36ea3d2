// The key write of the engine's own key record.
//
// An engine registers its own key on every start, and each start signs a
// fresh record: a new `valid_from`, `scrub_timestamp` and signature under
// the same derived key id. The directory's key write refuses that as a
// conflict (its row hash differs), yet it is the same registration. So:
//   1. the record goes through the directory's key write (put_public_key),
//      with all of its checks; a new key id is stored as usual;
//   2. when that write refuses with a conflict, the row stored under the key
//      id is read; if it carries the same registration (same_registration),
//      the key id is already registered and nothing is written;
//   3. any other difference keeps the conflict, unchanged.
#pragma once

#include "persist/federation/directory.hpp"

namespace orvim::persist::keys {

// True when `stored` and `fresh` register the same key in the same way:
// the same key id, public keys, algorithm, identity type and reference,
// roles, registration envelope (its content hash), signer (`scrub_key_id`),
// attestation evidence and end of validity (to the microsecond, which both
// back ends keep). The instants of signing and the signatures themselves
// are not compared: they differ on every signing.
bool same_registration(const federation::KeyRecord& stored, const federation::KeyRecord& fresh);

federation::DirResult<void> put_self_key_record(federation::FederationDirectory& dir,
                                                const federation::SignedKeyRecord& signed_record);

}  // namespace orvim::persist::keys
