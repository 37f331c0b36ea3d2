// The in-memory Ed25519 signer.
#include "edge/core/memory_signer.hpp"

namespace orvim::edge {

using keyring::KeyringError;
using keyring::KeyringErrorKind;

Result<std::shared_ptr<MemoryEd25519Signer>, KeyringError> MemoryEd25519Signer::from_seed(std::string alias,
                                                                                          ByteSpan seed) {
  auto key = crypto::Ed25519Signer::from_seed(seed);
  if (!key) return unexpected(KeyringError{KeyringErrorKind::InvalidKey, "Ed25519 seed rejected: " + key.error().message()});
  // The constructor is private, so std::make_shared could not call it; the plain new works because
  // this member function has access.
  return std::shared_ptr<MemoryEd25519Signer>(new MemoryEd25519Signer(std::move(alias), std::move(*key)));
}

Result<Bytes, KeyringError> MemoryEd25519Signer::sign(ByteSpan message) const {
  auto sig = key_.sign(message);
  if (!sig) return unexpected(KeyringError{KeyringErrorKind::SigningFailed, sig.error().message()});
  return std::move(*sig);
}

Result<keyring::PlatformAttestation, KeyringError> MemoryEd25519Signer::attestation() const {
  return unexpected(KeyringError{KeyringErrorKind::NotSupported, "attestation of an in-memory key"});
}

// An object exists only after from_seed has accepted a seed, so a key is already in place and
// making another is refused, with the alias as the error text. This agrees with key_exists, which
// returns true.
Result<void, KeyringError> MemoryEd25519Signer::generate_key() const {
  return unexpected(KeyringError{KeyringErrorKind::KeyAlreadyExists, alias_});
}

// The key is a member of this object and goes when the last shared_ptr to it does.
Result<void, KeyringError> MemoryEd25519Signer::delete_key() const {
  return unexpected(KeyringError{KeyringErrorKind::NotSupported, "deleting an in-memory key"});
}

}  // namespace orvim::edge
