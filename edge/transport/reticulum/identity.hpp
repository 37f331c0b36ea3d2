// The mesh transport's own Reticulum identity (an X25519 key and an Ed25519
// key, 64 private bytes), kept in a private-key file or in the keystore.
//
// Invariants:
//   1. A key file is created with mode 0600 from its first byte (written to a
//      temporary name created 0600, then renamed): it is never readable by
//      others, not even for the moment between a write and a chmod. Its
//      directory, when created here, is 0700.
//   2. Once the keystore holds an identity adopted from a file, the plaintext
//      file is overwritten and removed: a copy left on disk would make the
//      keystore's protection moot.
//   3. A file of another length than 64 bytes is refused and left in place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "edge/core/error.hpp"
#include "orvim-keyring/selection.hpp"
#include "reticulum-core/crypto/identity.hpp"

namespace orvim::edge::transport::reticulum {

// Reads the identity at `path`, or creates a new one there. Config errors:
// "read identity {path}: {}", "parse identity {path}: {}", "serialize
// identity: {}", "create identity dir {dir}: {}", "write identity {path}: {}".
Result<orvim::reticulum::Identity, TransportError> load_or_generate_transport_identity_file(std::string_view path);

// The identity stored under `entry` in `keystore`; else the file at `path`
// adopted into the keystore (and then removed); else a fresh identity made
// by the keystore. A file at `path` that holds the stored key itself is the
// copy an interrupted adoption left, and is removed too. Config errors with the texts of each step ("keystore load
// for transport identity {}: {}", "adopt: identity {} is {} bytes, expected
// 64", ...).
Result<orvim::reticulum::Identity, TransportError> load_or_adopt_keystore_transport_identity(
    std::string_view path, keyring::TransportIdentityKeystore& keystore, std::string_view entry);

}  // namespace orvim::edge::transport::reticulum
