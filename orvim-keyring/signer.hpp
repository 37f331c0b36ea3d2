// The two signer interfaces: `HardwareSigner` for a classical key and
// `PqcSigner` for a post-quantum key.
//
// Contract shared by both:
//   1. Objects are shared between threads (callers hold them in a
//      std::shared_ptr) and every operation may run concurrently with any
//      other; implementations keep no mutable state behind the interface
//      beyond caches that are safe for concurrent use.
//   2. No operation stops the program on a missing key or a platform
//      failure: each returns a KeyringError and leaves the signer usable.
//   3. The key operations are plain calls. Every signer of this library
//      finishes them without waiting on anything but the local disk, so the
//      engine's coroutines call them directly; a signer that had to wait on
//      a device would do its work on its own executor.
//   4. An attestation describes the key and nothing else: it never claims
//      hardware the key does not live in.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/crypto_error.hpp"
#include "orvim-keyring/attestation.hpp"
#include "orvim-keyring/keyring_error.hpp"
#include "orvim-keyring/types.hpp"

namespace orvim::keyring {

using crypto::ClassicalAlgorithm;
using crypto::PqcAlgorithm;

class HardwareSigner {
 public:
  virtual ~HardwareSigner() = default;

  virtual ClassicalAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  // The public key in the signer's own encoding (32 bytes for Ed25519, the
  // 65-byte uncompressed point for P-256).
  virtual Result<Bytes, KeyringError> public_key() const = 0;
  // A signature over `message` in the signer's own encoding.
  virtual Result<Bytes, KeyringError> sign(ByteSpan message) const = 0;
  virtual Result<PlatformAttestation, KeyringError> attestation() const = 0;
  // The signer's own `attestation`, unchanged: the challenge is not read
  // (no record of this library can carry one; whoever admits attestation
  // evidence judges its freshness from the evidence's nonce time). Shared
  // by every signer, none replaces it.
  Result<PlatformAttestation, KeyringError> attestation_for_challenge(ByteSpan challenge) const;
  virtual Result<void, KeyringError> generate_key() const = 0;
  virtual Result<bool, KeyringError> key_exists() const = 0;
  virtual Result<void, KeyringError> delete_key() const = 0;
  // Borrowed; valid as long as the signer.
  virtual std::string_view key_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
  // The files where this signer looks for its key, the one it uses (and
  // creates) first; empty when the key is not a file of its own. Lets a
  // missing key be reported with the places that were searched.
  virtual std::vector<std::filesystem::path> key_files_looked_for() const { return {}; }
};

class PqcSigner {
 public:
  virtual ~PqcSigner() = default;

  virtual PqcAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual Result<Bytes, KeyringError> public_key() const = 0;
  virtual Result<Bytes, KeyringError> sign(ByteSpan message) const = 0;
  virtual Result<PlatformAttestation, KeyringError> attestation() const = 0;
  virtual std::string_view key_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

// Checks an alias that becomes the start of a file name: refuses "/" and
// NUL, so nothing is ever written outside the directory it names; anything
// else is taken as given. `what` names the value in the message ("alias").
Result<void, KeyringError> check_file_name_part(std::string_view what, std::string_view value);

}  // namespace orvim::keyring
