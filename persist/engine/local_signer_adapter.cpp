// The local-signer adapter's operations and refusals.
#include "persist/engine/local_signer_adapter.hpp"

#include <string>

namespace orvim::persist::engine {
namespace {
// Forwards key reads and signing to the shared signer and answers the key-management calls with
// fixed errors. Signing failures go through adapter_failure, so callers see one error kind
// whatever the signer reported. The refused operations go through unsupported and never touch
// signer_, whereas the forwarding methods dereference it and need it to be non-null.
keyring::KeyringError unsupported(std::string_view operation) {
  return keyring::KeyringError::make(keyring::KeyringErrorKind::NotSupported,
                                     std::string(operation) + " (not supported by the local-signer adapter)");
}
keyring::KeyringError adapter_failure(std::string_view text) {
  return keyring::KeyringError::make(keyring::KeyringErrorKind::SigningFailed,
                                     "local-signer adapter: " + std::string(text));
}
}  // namespace

Result<Bytes, keyring::KeyringError> LocalSignerAdapter::public_key() const { return signer_->public_key(); }

Result<Bytes, keyring::KeyringError> LocalSignerAdapter::sign(ByteSpan message) const {
  auto sig = signer_->sign_ed25519(message);
  // Only the signer's message text is carried over; the rest of its error is dropped.
  if (!sig) return unexpected(adapter_failure(sig.error().message));
  // Callers that get bytes can rely on exactly 64 of them: a 63-byte result becomes an error that
  // names 63.
  if (sig->size() != 64) {
    return unexpected(
        adapter_failure("hardware signer returned " + std::to_string(sig->size()) + " bytes, expected 64 (Ed25519)"));
  }
  return std::move(*sig);
}

Result<keyring::PlatformAttestation, keyring::KeyringError> LocalSignerAdapter::attestation() const {
  return unexpected(unsupported("attestation"));
}

Result<void, keyring::KeyringError> LocalSignerAdapter::generate_key() const {
  return unexpected(unsupported("generate_key"));
}

Result<bool, keyring::KeyringError> LocalSignerAdapter::key_exists() const {
  return unexpected(unsupported("key_exists"));
}

Result<void, keyring::KeyringError> LocalSignerAdapter::delete_key() const {
  return unexpected(unsupported("delete_key"));
}

}  // namespace orvim::persist::engine
